/*
 * Checks the emulator's REST interface request by request, together with the controls that tests
 * use to prepare and inspect it. A test usually builds a small tree with `makeDirectory` and
 * `upload`, keeps the returned ids, and sends calls whose status and JSON are compared with
 * worked-out values. The `server` object sets up states such as flags, quotas and features
 * directly, and shows stored content and recorded calls. Steps within a test build on one another,
 * so moving or removing one changes the names, sizes and counts expected after it.
 */
#include "support/EmulatorFixture.h"

#include <functional>
#include <vector>

namespace korvana::emulator::testing {
namespace {

using nlohmann::json;

// Adds JSON handling to the fixture's plain calls. Targets and forms are passed on as written, so
// callers percent-encode their values themselves.
class EmulatorRest : public EmulatorFixture {
protected:
    // Sends the call, checks its status and returns the parsed body. A wrong status is recorded
    // without ending the test, and a body that is not JSON gives a discarded value instead of an
    // exception, so the caller's own expectations still run. The content type is set only when
    // there is a form.
    json callJson(const std::string& method, const std::string& target, int expectedStatus = 200,
                  const std::string& form = {}) {
        std::map<std::string, std::string> headers;
        if (!form.empty()) headers["Content-Type"] = "application/x-www-form-urlencoded";
        const auto response = call(method, target, form, headers);
        EXPECT_EQ(response.status, expectedStatus) << method << " " << target << " " << response.body;
        return json::parse(response.body, nullptr, false);
    }
    // Takes an encoded path such as "%2Fa" and returns the new directory's id. An answer without
    // an id makes the conversion to a string throw, which fails the test at once.
    std::string makeDirectory(const std::string& path) {
        return callJson("POST", "dir?path=" + path)["id"];
    }
};

TEST_F(EmulatorRest, DirectoryPagingHomeMoveCopyRename) {
    const std::string a = makeDirectory("%2Fa");
    const std::string b = makeDirectory("%2Fb");
    for (const auto* name : {"1.txt", "2.txt", "3.txt"}) upload(name, "x");
    // Pages of two by "limit"; "nmembers" counts them all.
    const auto page = callJson("GET", "dir?path=%2F&limit=2,2");
    // Two directories and three files make 5. The page skips two members and takes two; the
    // skipped ones are the directories, so it opens with "1.txt".
    EXPECT_EQ(page["nmembers"], 5);
    ASSERT_EQ(page["members"].size(), 2u);
    EXPECT_EQ(page["members"][0]["name"], "1.txt");
    EXPECT_EQ(callJson("GET", "dir/home")["path"], "/");
    // "fields" keeps what was asked for, inside members too.
    const auto fields = callJson("GET", "dir?path=%2F&fields=nmembers,members.id");
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields["members"][0].size(), 1u);

    // Move with a new name and the parents' times; copy; rename with autoname.
    const auto moved = callJson("POST", "dir/move", 200,
                                "src_id=" + b + "&dst_id=" + a + "&dst=bee&src_parent_mtime=100&dst_parent_mtime=200");
    // The id of `b` still names the directory after its move and new name. The source's parent is
    // the root, which gets time 100, and the destination `a` gets 200.
    EXPECT_EQ(moved["path"], "/a/bee");
    EXPECT_EQ(callJson("GET", "meta?pid=" + a)["mtime"], 200);
    EXPECT_EQ(callJson("GET", "dir/home")["mtime"], 100);
    EXPECT_EQ(callJson("POST", "dir/move", 400, "src_id=" + a + "&dst_id=" + b)["code"], "400"); // into itself
    const auto copied = callJson("POST", "dir/copy", 200, "src_id=" + a + "&dst=%2F&on_exist=autoname");
    // "a" is taken in the root, so the copy becomes "a (1)"; names in answers are percent-encoded.
    EXPECT_EQ(copied["name"], "a%20%281%29");
    // The copy brought its content along: the one member is "bee".
    EXPECT_EQ(callJson("GET", "dir?pid=" + copied["id"].get<std::string>())["nmembers"], 1);
    // The autonamed copy already holds this name, and a rename without "on_exist" does not look
    // for a free one.
    EXPECT_EQ(callJson("POST", "dir/rename", 409, "pid=" + a + "&name=a%20(1)")["code"], "409");
    EXPECT_EQ(callJson("POST", "file/rename", 200, "path=%2F1.txt&name=one.txt&parent_mtime=300")["path"], "/one.txt");
    EXPECT_EQ(callJson("POST", "file/copy", 200, "src=%2Fone.txt&dst_id=" + a)["path"], "/a/one.txt");
    EXPECT_EQ(server.fileContent(userId, "/a/one.txt"), "x");
    EXPECT_EQ(callJson("POST", "file/move", 400, "src_id=" + a + "&dst_id=" + b)["code"], "400"); // not a file
    // Refused calls are counted too: one move succeeded and one answered 400.
    EXPECT_EQ(server.callCount("POST", "dir/move"), 2u);
}

// Runs one tree, a directory and two files, through both counting modes. With the switch off
// "nmembers" counts only the kinds asked for; with it on the count is 3 whatever the request
// names.
TEST_F(EmulatorRest, MemberCountFollowsTheAskedKindsUnlessEveryMemberIsCounted) {
    makeDirectory("%2Fa");
    for (const auto* name : {"1.txt", "2.txt"}) upload(name, "x");
    struct Case {
        bool countEveryMember;
        const char* members;
        int expected;
    };
    for (const auto& c : {Case{false, "dir", 1}, Case{false, "file", 2}, Case{false, "dir,file", 3},
                          Case{true, "dir", 3}, Case{true, "file", 3}, Case{true, "dir,file", 3}}) {
        server.setCountEveryMember(c.countEveryMember);
        // A page of one member shows that "nmembers" does not depend on the page size.
        const auto page = callJson("GET", std::string("dir?path=%2F&limit=0,1&members=") + c.members);
        EXPECT_EQ(page["nmembers"], c.expected) << c.members << " " << c.countEveryMember;
        EXPECT_EQ(page["members"].size(), 1u);
    }
    // The parameters of each call are kept for inspection, in call order.
    const auto limits = server.parameterValues("GET", "dir", "limit");
    // One entry for each of the six cases. The directory was made with POST, so it does not appear
    // among the GET calls.
    ASSERT_EQ(limits.size(), 6u);
    EXPECT_EQ(limits.front(), "0,1");
    EXPECT_EQ(server.parameterValues("GET", "dir", "members").back(), "dir,file");
    // A parameter that a call leaves out still takes a place in the list, which keeps the lists of
    // different parameters aligned call by call.
    EXPECT_EQ(server.parameterValues("GET", "dir", "sort"), std::vector<std::string>(6));
}

TEST_F(EmulatorRest, ItemFlagsAreReportedAndAFolderThatIsNotWritableRefusesWrites) {
    const std::string shared = makeDirectory("%2Fshared");
    // The file is uploaded to the root and moved in before the flags are set, because afterwards
    // the folder would refuse it.
    const std::string inside = upload("a.txt", "x")["id"];
    ASSERT_EQ(callJson("POST", "file/move", 200, "src_id=" + inside + "&dst_id=" + shared)["path"], "/shared/a.txt");
    const std::string mine = makeDirectory("%2Fmine");
    // The order of the flags is readable, writable, teamfolder, as the answers below show.
    server.setItemFlags(userId, "/shared", ItemFlags{true, false, true});
    server.setItemFlags(userId, "/shared/a.txt", ItemFlags{false, true, false});

    const auto folder = callJson("GET", "meta?pid=" + shared);
    EXPECT_EQ(folder["writable"], false);
    EXPECT_EQ(folder["readable"], true);
    EXPECT_EQ(folder["teamfolder"], true);
    const auto file = callJson("GET", "meta?path=%2Fshared%2Fa.txt");
    EXPECT_EQ(file["readable"], false);
    EXPECT_EQ(callJson("GET", "meta?pid=" + mine)["teamfolder"], false);

    // Every write into, within or out of the folder is refused.
    EXPECT_EQ(callJson("POST", "dir?path=%2Fshared%2Fnew", 403)["code"], "403");
    EXPECT_EQ(call("POST", "file?dir=%2Fshared&name=b.txt", "y").status, 403);
    EXPECT_EQ(callJson("POST", "file/rename", 403, "pid=" + inside + "&name=c.txt")["code"], "403");
    EXPECT_EQ(callJson("POST", "file/move", 403, "src_id=" + inside + "&dst_id=" + mine)["code"], "403");
    // Source and destination are both the shared folder. The copy is refused for writing into it,
    // not for reading from it, as the copy to "mine" further down shows.
    EXPECT_EQ(callJson("POST", "file/copy", 403, "src=%2Fshared%2Fa.txt&dst_id=" + shared)["code"], "403");
    EXPECT_EQ(call("DELETE", "file?pid=" + inside).status, 403);
    // Reading and copying out stay allowed; the folder itself may move.
    EXPECT_EQ(call("GET", "file?pid=" + inside).status, 200);
    // This file was marked as not readable, yet the download and this copy succeed: that flag is
    // reported but does not block access.
    EXPECT_EQ(callJson("POST", "file/copy", 200, "src_id=" + inside + "&dst_id=" + mine)["path"], "/mine/a.txt");
    EXPECT_EQ(callJson("POST", "dir/move", 200, "src_id=" + shared + "&dst_id=" + mine)["path"], "/mine/shared");
    // The flags belong to the path: the moved folder is an ordinary one now.
    EXPECT_EQ(callJson("GET", "meta?pid=" + shared)["writable"], true);
}

// Shows the switch in both positions within one test. While it is off, names differing in letter
// case live side by side and a lookup must match exactly; once on, both creation and lookup ignore
// case.
TEST_F(EmulatorRest, CaseInsensitiveNamesClashWhenSwitchedOn) {
    upload("Report.txt", "x");
    EXPECT_EQ(call("POST", "file?dir=%2F&name=report.TXT", "y").status, 200);
    EXPECT_EQ(callJson("GET", "meta?path=%2FREPORT.txt", 404)["code"], "404");

    server.setCaseInsensitiveNames(true);
    // The clash holds across kinds: a new directory collides with files of that name.
    EXPECT_EQ(callJson("POST", "dir?path=%2FREPORT.TXT", 409)["code"], "409");
    EXPECT_EQ(call("POST", "file?dir=%2F&name=NEW.txt&on_exist=autoname", "z").status, 200);
    EXPECT_EQ(call("POST", "file?dir=%2F&name=new.TXT&on_exist=autoname", "w").status, 200);
    // "NEW.txt" is taken, so the second upload gets a number before its extension and keeps the
    // letter case it was sent with.
    EXPECT_EQ(server.fileContent(userId, "/new (1).TXT"), "w");
    // The answer carries the stored spelling, not the one in the request.
    EXPECT_EQ(callJson("GET", "meta?path=%2Fnew.txt")["name"], "NEW.txt");
    // A rename that changes only the letter case is no clash with itself.
    const std::string id = callJson("GET", "meta?path=%2Fnew.txt")["id"];
    EXPECT_EQ(callJson("POST", "file/rename", 200, "pid=" + id + "&name=New.txt")["name"], "New.txt");
}

TEST_F(EmulatorRest, FileOperations) {
    const std::string id = upload("f.bin", "0123456789")["id"];
    const auto truncated = callJson("POST", "file/truncate", 200, "pid=" + id + "&size=4&mtime=77");
    EXPECT_EQ(truncated["size"], 4);
    EXPECT_EQ(truncated["mtime"], 77);
    EXPECT_EQ(server.fileContent(userId, "/f.bin"), "0123");

    // The truncated content's tree: one level-0 node, SHA-1 of "0123" and 4092 zero bytes.
    const auto hash = callJson("GET", "file/hash?pid=" + id + "&level=0&ranges=0-");
    EXPECT_EQ(hash["chash"], "5a094fc3b9aa4a536c2d1d522fe7ab124f2253bb");
    // The single range yields a node with one element.
    EXPECT_EQ(hash["list"][0].size(), 1u);

    const std::string url = callJson("GET", "file/url?pid=" + id)["url"];
    // Only the path part is sent, since the client already knows the host, and no Authorization
    // header goes with it: the link alone opens the file. If "/__emulator" were absent from it,
    // `substr` would throw.
    const auto publicAnswer = client->send("GET", url.substr(url.find("/__emulator")));
    EXPECT_EQ(publicAnswer.body, "0123");

    // Only pictures have thumbnails; the client's tests scale real ones.
    EXPECT_EQ(call("GET", "file/thumbnail?pid=" + id + "&width=100&mode=cover").status, 415);
    // Bad parameters are noticed before the file's kind: the same file that gave 415 with valid
    // ones gives 400 here and on the next line.
    EXPECT_EQ(call("GET", "file/thumbnail?pid=" + id + "&width=0").status, 400);
    EXPECT_EQ(call("GET", "file/thumbnail?pid=" + id + "&mode=fill").status, 400);
    EXPECT_EQ(callJson("POST", "file/image/rotate", 400, "pid=" + id + "&degrees=45")["code"], "400");
    // A rotation by a right angle is accepted even for this file, which has no thumbnail; its id
    // stays the same.
    EXPECT_EQ(callJson("POST", "file/image/rotate", 200, "pid=" + id + "&degrees=90")["id"], id);
    EXPECT_EQ(call("GET", "file/hash?pid=nope").status, 404);
}

// Exercises the batch calls, which answer 200 even if single items fail: what worked is listed
// under "done", the rest under "failure" with a code of its own.
TEST_F(EmulatorRest, BatchAnswersDoneAndFailure) {
    const std::string target = makeDirectory("%2Ft");
    const std::string kept = makeDirectory("%2Fkept");
    const std::string one = upload("one", "1")["id"];
    const std::string two = upload("two", "2")["id"];
    EXPECT_EQ(call("POST", "file?dir=%2Fkept&name=in", "i").status, 200);

    const auto copied = callJson("POST", "fs/copy", 200, "src_id=" + one + "&src_id=missing&dst_id=" + target);
    ASSERT_EQ(copied["done"].size(), 1u);
    EXPECT_EQ(copied["done"][0]["path"], "/t/one");
    ASSERT_EQ(copied["failure"].size(), 1u);
    EXPECT_EQ(copied["failure"][0]["code"], "404");
    // The failed entry repeats the id from the request, so a client can tell which item it belongs
    // to.
    EXPECT_EQ(copied["failure"][0]["src"], "missing");

    // A directory that is not empty goes only with "recursive".
    auto removed = callJson("POST", "fs/delete", 200, "pid=" + one + "&pid=" + kept);
    // The failure of `kept` does not hold back the deletion of `one`. The copy in "/t" is a
    // separate item and stays.
    EXPECT_EQ(removed["done"].size(), 1u);
    EXPECT_EQ(removed["failure"][0]["code"], "409");
    removed = callJson("POST", "fs/delete", 200, "pid=" + kept + "&recursive=true");
    // With nothing to report the "failure" key is left out, not sent as an empty list.
    EXPECT_FALSE(removed.contains("failure"));

    // At most 1000 items in one request, ids and paths together.
    ASSERT_EQ(server.addDirectories(userId, "/t", "n", 1000), 1000u);
    std::string names;
    for (int i = 0; i < 1000; ++i) {
        const std::string number = std::to_string(i);
        // Padding to four digits: 7 becomes "n0007". The loop ends at 999, so the number has at
        // most three digits and the subtraction cannot go below zero.
        names += "&path=%2Ft%2Fn" + std::string(4 - number.size(), '0') + number; // "n0000" ... "n0999"
    }
    // One id and 1000 paths make 1001 items, one too many. The request is refused as a whole: the
    // next call still finds all 1000 directories to delete.
    EXPECT_EQ(callJson("POST", "fs/delete", 400, "pid=" + target + names)["code"], "400");
    // `names` begins with "&", which is cut off now that no "pid" stands before it.
    EXPECT_EQ(callJson("POST", "fs/delete", 200, names.substr(1))["done"].size(), 1000u);

    // A list in a query ("key[]"), with one item that cannot go.
    const auto moved = callJson("POST", "fs/move?src_id%5B%5D=" + two + "&src_id%5B%5D=" + target + "&dst_id=" + target);
    // The second item is the destination itself, which cannot be moved into itself; the file still
    // goes.
    EXPECT_EQ(moved["done"][0]["path"], "/t/two");
    EXPECT_EQ(moved["failure"][0]["code"], "400");
}

// Covers seeding through `server` without requests. The return value is the number of files really
// stored, so a repeated name or a missing directory shows up as a lower count.
TEST_F(EmulatorRest, SeededFilesAreStoredWithTheirContentAndTime) {
    makeDirectory("%2Fseed");
    // "a.txt" occurs twice; the first content stays and the count is 2, not 3. The empty "b.txt"
    // is a real file of size 0.
    const std::vector<std::pair<std::string, std::string>> files{{"a.txt", "alpha"}, {"b.txt", ""}, {"a.txt", "again"}};
    EXPECT_EQ(server.addFiles(userId, "/seed", files, 1700000000), 2u) << "a name already taken is skipped";
    EXPECT_EQ(server.fileContent(userId, "/seed/a.txt"), "alpha");
    EXPECT_EQ(server.fileContent(userId, "/seed/b.txt"), "");
    const auto listing = callJson("GET", "dir?path=%2Fseed&fields=members.name,members.mtime,members.size");
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(listing["members"], (json{{{"name", "a.txt"}, {"mtime", 1700000000}, {"size", 5}},
                                        {{"name", "b.txt"}, {"mtime", 1700000000}, {"size", 0}}}));
    EXPECT_EQ(server.addFiles(userId, "/missing", files, 0), 0u);
}

TEST_F(EmulatorRest, MetadataAndSearch) {
    const std::string id = upload("Report.TXT", "r")["id"];
    makeDirectory("%2Freports");
    EXPECT_EQ(call("PATCH", "meta?pid=" + id + "&mtime=1234").status, 200);
    const auto meta = callJson("GET", "meta?pid=" + id + "&fields=id,mtime");
    EXPECT_EQ(meta, (json{{"id", id}, {"mtime", 1234}}));
    // A PATCH that names nothing to change is an error.
    EXPECT_EQ(call("PATCH", "meta?pid=" + id).status, 400);

    // A picture's "image" part, in "meta" and turned a quarter by a rotation.
    const json image = {{"width", 40}, {"height", 30}, {"exif", {{"ImageWidth", 40}, {"ImageHeight", 30}, {"DateTimeOriginal", "2021:07:14 18:03:55"}}}};
    // Image details belong to files, so the call returns false for a directory.
    EXPECT_FALSE(server.setImageDetails(userId, "/reports", image));
    ASSERT_TRUE(server.setImageDetails(userId, "/Report.TXT", image));
    EXPECT_EQ(callJson("GET", "meta?pid=" + id + "&fields=image.width,image.exif")["image"],
              (json{{"width", 40}, {"exif", image["exif"]}}));
    // A turn by 270 degrees swaps 40 by 30 into 30 by 40, in the EXIF sizes as well; the time the
    // picture was taken stays.
    const auto turned = callJson("POST", "file/image/rotate", 200, "pid=" + id + "&degrees=270")["image"];
    EXPECT_EQ(turned["width"], 30);
    EXPECT_EQ(turned["height"], 40);
    EXPECT_EQ(turned["exif"]["ImageWidth"], 30);
    EXPECT_EQ(turned["exif"]["DateTimeOriginal"], "2021:07:14 18:03:55");
    // A half turn keeps the sides as the previous rotation left them, so the width is still 30.
    EXPECT_EQ(callJson("POST", "file/image/rotate", 200, "pid=" + id + "&degrees=180")["image"]["width"], 30);

    auto found = callJson("GET", "search?pattern=REPORT");
    // The search ignores letter case and matches part of a name: "REPORT" finds both "Report.TXT"
    // and "reports".
    ASSERT_EQ(found["result"].size(), 2u);
    found = callJson("GET", "search?pattern=report&type=file&fields=id");
    ASSERT_EQ(found["result"].size(), 1u);
    EXPECT_EQ(found["result"][0]["id"], id);
    // "type" and "parent_id" come with each result even if "fields" asks only for "id"; "name" is
    // dropped.
    EXPECT_EQ(found["result"][0]["type"], "file");
    EXPECT_TRUE(found["result"][0].contains("parent_id"));
    EXPECT_FALSE(found["result"][0].contains("name"));
    EXPECT_EQ(callJson("GET", "search?pattern=nothing-like-it")["result"], json::array());
    EXPECT_EQ(call("GET", "search?query=report").status, 400);
}

// Follows one link from creation to deletion, seen by its owner, by a second user and through a
// share token. The order matters: the link allows a single download, so the checks before and
// after that download see different states.
TEST_F(EmulatorRest, ShareLinksWithPasswordExpiryLimitsAndTokens) {
    upload("doc.txt", "shared");
    const std::string bob = server.addUser("bob");
    const std::string bobToken = server.issueToken(bob);
    // Sends as the second user with his own token. The form content type goes along even when the
    // form is empty.
    auto asBob = [&](const std::string& method, const std::string& target, const std::string& form = {}) {
        return client->send(method, "/2.1/" + target, form,
                            {{"Authorization", bearer(bobToken)}, {"Content-Type", "application/x-www-form-urlencoded"}});
    };

    const auto link = callJson("POST", "sharelink", 200, "path=%2Fdoc.txt&type=file&password=pw&maxcount=1&ttl=3600");
    const std::string shareId = link["id"];
    EXPECT_EQ(link["status"], "valid");
    EXPECT_EQ(link["has_password"], true);
    EXPECT_EQ(link["remaining"], 1);
    EXPECT_TRUE(link["uri"].get<std::string>().find("/s/") != std::string::npos);
    // The file already has a link, and a second one is refused instead of replacing it.
    EXPECT_EQ(callJson("POST", "sharelink", 409, "path=%2Fdoc.txt")["code"], "409");
    EXPECT_EQ(callJson("GET", "sharelink")[0]["id"], shareId);

    // The password is checked with the message the client recognises.
    auto tokenAnswer = asBob("POST", "share/token", "id=" + shareId);
    EXPECT_EQ(tokenAnswer.status, 401);
    EXPECT_EQ(json::parse(tokenAnswer.body)["msg"], "Unauthorized: Sharelink " + shareId + " requires a password");
    tokenAnswer = asBob("POST", "share/token", "id=" + shareId + "&password=pw");
    ASSERT_EQ(tokenAnswer.status, 200) << tokenAnswer.body;
    // The token stands for the link itself, so the calls made with it need neither the link's id
    // nor its password.
    const std::string shareToken = json::parse(tokenAnswer.body)["access_token"];
    auto withShare = [&](const std::string& method, const std::string& target) {
        return client->send(method, "/2.1/" + target, {}, {{"Authorization", bearer(shareToken)}});
    };
    EXPECT_EQ(json::parse(withShare("POST", "sharelink/info").body)["item"]["name"], "doc.txt");
    // GET does not use up the single download: the POST after it still delivers the content, and
    // only the second POST is refused.
    EXPECT_EQ(json::parse(withShare("GET", "sharelink/download").body).size(), 1u);
    EXPECT_EQ(withShare("POST", "sharelink/download").body, "shared");
    EXPECT_EQ(withShare("POST", "sharelink/download").status, 403); // maxcount 1 used up
    EXPECT_EQ(withShare("GET", "user/me").status, 401);              // a share token opens its share only
    EXPECT_EQ(withShare("GET", "dir").status, 400);                  // reads below the share: a file is no directory
    // Only the token's acceptance is checked here; the file is no picture, so the call need not
    // succeed.
    EXPECT_NE(withShare("GET", "file/thumbnail?pid=" + link["pid"].get<std::string>()).status, 401);
    // Signed in, the link's information is open to who names it with its password.
    EXPECT_EQ(asBob("POST", "sharelink/info", "id=" + shareId).status, 401);
    EXPECT_EQ(json::parse(asBob("POST", "sharelink/info", "id=" + shareId + "&password=pw").body)["id"], shareId);

    // Bob now sees it among his external shares and can relabel and drop it.
    auto external = json::parse(asBob("GET", "share/external").body);
    ASSERT_EQ(external.size(), 1u);
    EXPECT_EQ(external[0]["type"], "sharelink");
    EXPECT_EQ(json::parse(asBob("PUT", "share/external", "id=" + shareId + "&label=mine").body)["label"], "mine");
    EXPECT_EQ(asBob("DELETE", "share/external?id=" + shareId).status, 200);
    EXPECT_TRUE(json::parse(asBob("GET", "share/external").body).empty());

    // Changing the link: no password, unlimited, then expired.
    auto changed = callJson("PUT", "sharelink", 200, "id=" + shareId + "&password=&maxcount=-1");
    EXPECT_EQ(changed["has_password"], false);
    EXPECT_EQ(changed["remaining"], -1);
    changed = callJson("PUT", "sharelink", 200, "id=" + shareId + "&ttl=0");
    EXPECT_FALSE(changed.contains("valid_until"));
    EXPECT_EQ(callJson("DELETE", "sharelink?id=" + shareId), json::object());
    // The share token was issued before the deletion. What it led to is gone, so the answer is 404
    // and not 401.
    EXPECT_EQ(withShare("POST", "sharelink/info").status, 404);
    EXPECT_EQ(call("POST", "sharelink/info").status, 403); // the user's own token is no share token
}

TEST_F(EmulatorRest, DirectorySharesAndInvitations) {
    const std::string dir = makeDirectory("%2Fteam");
    EXPECT_EQ(callJson("POST", "share", 403, "path=%2F")["code"], "403"); // the root cannot be shared
    upload("f", "x");
    // A directory share needs a directory; "f" is a file.
    EXPECT_EQ(callJson("POST", "share", 400, "path=%2Ff")["code"], "400");
    const auto share = callJson("POST", "share", 200, "pid=" + dir + "&writable=true");
    EXPECT_EQ(share["share_type"], "sharedir");
    EXPECT_EQ(share["writable"], true);
    EXPECT_EQ(callJson("GET", "share?pid=" + dir)["id"], share["id"]);
    EXPECT_EQ(callJson("GET", "meta?pid=" + dir)["rshare"][0]["id"], share["id"]);

    const auto sent = callJson("POST", "share/invite", 200,
                               "pid=" + dir + "&recipient=a%40x.test&recipient=b%40x.test&msg=hi");
    EXPECT_EQ(sent["sent"].size(), 2u);
    // Invitations are recorded in the order of the repeated "recipient" parameter, so index 1 is
    // the second address, with "%40" decoded.
    EXPECT_EQ(server.invitations()[1], (json{{"id", share["id"]}, {"recipient", "b@x.test"}, {"msg", "hi"}}));
    // The directory has a directory share but no share link, and the two kinds are looked up
    // separately.
    EXPECT_EQ(callJson("POST", "sharelink/invite", 404, "pid=" + dir + "&recipient=c%40x.test")["code"], "404");
    EXPECT_EQ(callJson("DELETE", "share?pid=" + dir), json::object());
    EXPECT_EQ(callJson("GET", "share"), json::array());
}

// Runs a chain of changes and compares the used bytes after each. Every step starts from the tree
// the one before it left, so the expected numbers hold only in this order.
TEST_F(EmulatorRest, UsedBytesFollowEveryChangeOfTheTree) {
    const auto used = [this] { return callJson("GET", "user/me?fields=zone.used")["zone"]["used"].get<std::uint64_t>(); };
    const std::string docs = makeDirectory("%2Fdocs");
    const std::string a = upload("a.txt", "12345")["id"];
    struct Step {
        const char* what;
        std::function<void()> change;
        std::uint64_t expected;
    };
    // Starting from 5 bytes: b.txt adds 3 for 8; a.txt shrinks to 1 for 4; seven bytes written at
    // offset 1 make it 8 long, for 11; cutting it to 2 gives 5; the copy of "docs" adds another
    // b.txt for 8; a move changes nothing; deleting "docs" takes 3 and 2 away and leaves the
    // copied 3. The id in `a` must survive the replacement, since later steps use it.
    const std::vector<Step> steps = {
        {"a file below a folder", [&] { EXPECT_EQ(call("POST", "file?dir=%2Fdocs&name=b.txt", "123").status, 200); }, 8},
        {"a replacement", [&] { upload("a.txt", "1", "&on_exist=override"); }, 4},
        {"a patch past the end", [&] { EXPECT_EQ(call("PATCH", "file?pid=" + a + "&offset=1", "2345678").status, 200); }, 11},
        {"a truncation", [&] { callJson("POST", "file/truncate", 200, "pid=" + a + "&size=2"); }, 5},
        {"a copy of the folder", [&] { callJson("POST", "dir/copy", 200, "src_id=" + docs + "&dst=%2F&on_exist=autoname"); }, 8},
        {"a move", [&] { callJson("POST", "file/move", 200, "src_id=" + a + "&dst_id=" + docs); }, 8},
        {"a folder deleted with its files", [&] { callJson("DELETE", "dir?pid=" + docs); }, 3},
    };
    EXPECT_EQ(used(), 5u);
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(used(), step.expected) << step.what;
    }
    // The count is what the quota check uses.
    server.setQuota(userId, 5);
    // With 3 bytes used and a quota of 5, three more would make 6 and are refused. Two more make
    // exactly 5, which is still allowed.
    EXPECT_EQ(call("POST", "file?dir=%2F&name=big.txt", "123").status, 507);
    EXPECT_EQ(call("POST", "file?dir=%2F&name=fits.txt", "12").status, 200);
}

TEST_F(EmulatorRest, AFoldersSizeIsTheBytesOfEveryFileBelowIt) {
    makeDirectory("%2Fdocs");
    const std::string deep = makeDirectory("%2Fdocs%2Fdeep");
    const std::string a = upload("a.txt", "12345")["id"];
    EXPECT_EQ(call("POST", "file?dir=%2Fdocs&name=b.txt", "123").status, 200);
    EXPECT_EQ(call("POST", "file?dir=%2Fdocs%2Fdeep&name=c.txt", "1234567").status, 200);
    // The root's own size, its members' sizes in its listing, and "docs/deep" as "meta" gives it.
    const auto sizes = [this] {
        const auto listing = callJson("GET", "dir?path=%2F&fields=size,members.name,members.size");
        // Keyed by name, so the comparison does not depend on the listing's order.
        json members = json::object();
        for (const auto& member : listing["members"]) members[member["name"].get<std::string>()] = member["size"];
        return json{{"/", listing["size"]}, {"members", members}};
    };
    // The root holds 5 + 3 + 7 = 15 bytes and "docs" 3 + 7 = 10, although b.txt is the only file
    // directly in it.
    EXPECT_EQ(sizes(), (json{{"/", 15}, {"members", {{"docs", 10}, {"a.txt", 5}}}}));
    EXPECT_EQ(callJson("GET", "meta?path=%2Fdocs%2Fdeep")["size"], 7);
    // A change deep down reaches every folder above it.
    callJson("POST", "file/move", 200, "src_id=" + a + "&dst_id=" + deep);
    // Offset 5 is the file's end, so the patch appends and a.txt grows to 7 bytes.
    EXPECT_EQ(call("PATCH", "file?pid=" + a + "&offset=5", "67").status, 200);
    // Everything is below "docs" now: 7 + 3 + 7 = 17, of which "deep" holds 14. Deleting "deep"
    // leaves the 3 bytes of b.txt.
    EXPECT_EQ(sizes(), (json{{"/", 17}, {"members", {{"docs", 17}}}}));
    EXPECT_EQ(callJson("GET", "meta?path=%2Fdocs%2Fdeep")["size"], 14);
    callJson("DELETE", "dir?pid=" + deep);
    EXPECT_EQ(sizes(), (json{{"/", 3}, {"members", {{"docs", 3}}}}));
}

// Pins down the ways to address an item: by path from the root, and by a directory's id with a
// name below it. Asking for just "pid" this way tells whether a name exists and under which id.
TEST_F(EmulatorRest, RootPathsAndNamesBelowADirectoryForTheExistCheck) {
    const std::string docs = makeDirectory("%2Fdocs");
    const std::string deep = makeDirectory("%2Fdocs%2Fdeep");
    EXPECT_EQ(call("POST", "file?dir=%2Fdocs%2Fdeep&name=k.key", "key").status, 200);
    // "root" names the storage root, for "meta" and downloads alike.
    EXPECT_EQ(callJson("GET", "meta?path=root%2Fdocs%2Fdeep&fields=id")["id"], deep);
    EXPECT_EQ(callJson("GET", "meta?path=root&fields=path")["path"], "/");
    EXPECT_EQ(call("GET", "file?path=root%2Fdocs%2Fdeep%2Fk.key").body, "key");
    // With "pid", a relative "path" names the item below that directory; the
    // field "pid" is the item's identifier, only when asked for.
    EXPECT_EQ(callJson("GET", "meta?pid=" + docs + "&path=deep&fields=pid"), (json{{"pid", deep}}));
    EXPECT_EQ(callJson("GET", "meta?pid=" + docs + "&path=deep%2Fk.key&fields=name")["name"], "k.key");
    EXPECT_FALSE(callJson("GET", "meta?pid=" + docs + "&path=deep").contains("pid"));
    // A missing name is an error; the call does not fall back to the directory that "pid" names.
    EXPECT_EQ(call("GET", "meta?pid=" + docs + "&path=gone&fields=pid").status, 404);
    // An absolute path next to "pid" keeps "pid" deciding, as before.
    EXPECT_EQ(callJson("GET", "meta?pid=" + docs + "&path=%2Fdocs%2Fdeep&fields=id")["id"], docs);
}

TEST_F(EmulatorRest, UserZoneFeaturesApplication) {
    upload("a", "12345");
    const auto users = callJson("GET", "user");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0]["account"], "alice");
    const auto me = callJson("GET", "user/me?fields=id,zone.used");
    EXPECT_EQ(me, (json{{"id", userId}, {"zone", {{"used", 5}}}}));

    server.setQuota(userId, 100);
    auto zone = callJson("GET", "zone");
    // What is available is the quota less the used bytes: 100 - 5 = 95.
    EXPECT_EQ(zone[0]["available"], 95);
    zone = callJson("PUT", "zone", 200, "quota=50");
    EXPECT_EQ(zone[0]["quota"], 50);

    server.setFeatures({{"sharelink_password", false}});
    const auto features = callJson("GET", "features");
    EXPECT_EQ(features["sharelink_password"], false);
    // Setting one feature leaves the others at their defaults.
    EXPECT_EQ(features["share_password"], true);
    EXPECT_EQ(callJson("GET", "features?fields=nag,backup"), (json{{"nag", ""}, {"backup", false}}));
    server.setApplication({{"backup", {{"enabled", false}}}});
    EXPECT_EQ(callJson("GET", "app/me?fields=backup")["backup"]["enabled"], false);
    EXPECT_EQ(call("GET", "nothing/here").status, 404);
}

} // namespace
} // namespace korvana::emulator::testing
