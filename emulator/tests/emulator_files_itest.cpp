/*
 * Checks the storage routes for files and directories: upload, download by range, overwriting,
 * writing at an offset, deletion, listing and token checks. Most tests go through `call`, which
 * signs in as the fixture's user, and compare the JSON answer with what `server.fileContent` says
 * is stored. Names and paths are percent-encoded both in requests and in answers, while
 * `fileContent` takes them decoded. Items created early in a test supply the ids for later calls,
 * so the steps cannot be reordered freely.
 */
#include "support/EmulatorFixture.h"

#include <tuple>
#include <vector>

namespace korvana::emulator::testing {
namespace {

using nlohmann::json;

class EmulatorFiles : public EmulatorFixture {};

TEST_F(EmulatorFiles, UploadAnswersTheItemAndDownloadsWholeAndByRange) {
    // Sixteen different characters, so the text of a range shows exactly which offsets were sent:
    // "a" is at offset 10 and "f" at 15.
    const std::string content = "0123456789abcdef";
    const auto item = upload("data.bin", content, "&mtime=1700000000");
    // The root's id is needed just to compare it with the item's `parent_id`, so its members are
    // left out.
    const auto rootAnswer = json::parse(call("GET", "dir?path=%2F&members=none").body);
    EXPECT_EQ(item["type"], "file");
    EXPECT_EQ(item["name"], "data.bin");
    EXPECT_EQ(item["path"], "/data.bin");
    EXPECT_EQ(item["size"], content.size());
    EXPECT_EQ(item["mtime"], 1700000000);
    EXPECT_EQ(item["parent_id"], rootAnswer["id"]);
    EXPECT_EQ(item["mime_type"], "application/octet-stream");
    EXPECT_TRUE(item["readable"].get<bool>());
    EXPECT_TRUE(item["writable"].get<bool>());

    const auto whole = call("GET", "file?pid=" + item["id"].get<std::string>());
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);

    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    // Both ends of a range are inclusive, and an end past the file is cut to the last byte: 14-100
    // gives 14-15, "ef". A leading minus counts from the end, so -3 gives 13-15. A start of 16
    // lies past the last offset, 15, and gets 416 with the size alone. Two ranges in one header
    // are answered with the whole file, 200 and no Content-Range.
    const std::vector<Case> cases = {
        {"bytes=0-4", 206, "01234", "bytes 0-4/16"},
        {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
        {"bytes=-3", 206, "def", "bytes 13-15/16"},
        {"bytes=14-100", 206, "ef", "bytes 14-15/16"},
        {"bytes=16-20", 416, "", "bytes */16"},
        {"bytes=1-2,5-6", 200, content, ""},
    };
    for (const auto& c : cases) {
        const auto response = call("GET", "file?path=%2Fdata.bin", {}, {{"Range", c.range}});
        EXPECT_EQ(response.status, c.status) << c.range;
        EXPECT_EQ(response.header("content-range"), c.contentRange) << c.range;
        // The table fixes no body for a 416 answer, so its empty text is not compared.
        if (c.status != 416) {
            EXPECT_EQ(response.body, c.body) << c.range;
        }
    }
}

TEST_F(EmulatorFiles, NamesAndPathsAreDecodedFromTheQueryAndPercentEncodedInAnswers) {
    // "+" is a space in a query unless sent as %2B, which is why the client escapes it.
    const auto item = upload("a%2Bb+c%25.txt", "x");
    // The query decodes to "a+b c%.txt". The answer encodes that name again and writes the space
    // as %20, not as "+", so it differs from the text that was sent.
    EXPECT_EQ(item["name"], "a%2Bb%20c%25.txt");
    EXPECT_EQ(server.fileContent(userId, "/a+b c%.txt"), "x");
}

TEST_F(EmulatorFiles, ExistingNamesFollowOnExistAndPutReplacesOnly) {
    const auto first = upload("report.txt", "one");
    EXPECT_EQ(call("POST", "file?dir=%2F&name=report.txt", "two").status, 409);

    const auto renamed = upload("report.txt", "three", "&on_exist=autoname");
    // The new file is stored as "report (1).txt", with the number before the extension, and the
    // old one keeps its name and id. %20%281%29 is the encoded form of " (1)".
    EXPECT_EQ(renamed["name"], "report%20%281%29.txt");
    EXPECT_NE(renamed["id"], first["id"]);

    const auto replaced = upload("report.txt", "four", "&on_exist=override");
    // Overriding changes the content of the existing file and keeps its id, so an id held from the
    // first upload stays valid.
    EXPECT_EQ(replaced["id"], first["id"]);
    EXPECT_EQ(server.fileContent(userId, "/report.txt"), "four");

    // The parent is given by its id here and by its path in the calls around it; both forms find
    // the same file.
    const auto put = call("PUT", "file?dir_id=" + first["parent_id"].get<std::string>() + "&name=report.txt", "five");
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(json::parse(put.body)["id"], first["id"]);
    EXPECT_EQ(server.fileContent(userId, "/report.txt"), "five");

    // PUT never creates (the client falls back to POST on 403) and takes no on_exist.
    EXPECT_EQ(call("PUT", "file?dir=%2F&name=absent.txt", "x").status, 403);
    EXPECT_EQ(call("PUT", "file?dir=%2F&name=report.txt&on_exist=override", "x").status, 400);
    EXPECT_EQ(call("POST", "file?dir=%2F&name=x.txt&on_exist=sometimes", "x").status, 400);
    EXPECT_EQ(call("POST", "file?dir=%2Fmissing&name=x.txt", "x").status, 404);
}

TEST_F(EmulatorFiles, UploadWaitingForContinueIsLetThroughAtOnce) {
    // The body is sent only after "100 Continue"; without it the client would stall.
    const std::string head = "POST /2.1/file?dir=%2F&name=c.txt HTTP/1.1\r\nHost: localhost\r\n"
                             "Authorization: " + bearer(token) + "\r\nContent-Length: 3\r\n"
                             "Expect: 100-continue\r\n\r\n";
    // The request announces three bytes and does not send them, so the interim answer is what the
    // client waits for.
    client->deadline = std::chrono::seconds(20);
    // Searching backwards from position 0 can match at the very start alone, so a result of 0
    // means that the answer begins with the interim response.
    EXPECT_EQ(client->raw(head, "\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
}

TEST_F(EmulatorFiles, RefusesInvalidNames) {
    // The names are already percent-encoded and go into the query as they stand: "a%2Fb" arrives
    // with a slash inside the name and "a%00b" with a zero byte.
    for (const std::string name : {"", ".", "..", "a%2Fb", "a%00b"}) {
        const auto response = call("POST", "file?dir=%2F&name=" + name, "x");
        EXPECT_EQ(response.status, 400) << name;
        EXPECT_EQ(json::parse(response.body)["code"], "400") << name;
        // In a directory path a "/" separates components, so that case is the file's only.
        if (name != "a%2Fb") {
            // With the empty name the path is just "/", which is refused as a directory to create.
            EXPECT_EQ(call("POST", "dir?path=%2F" + name).status, 400) << name;
        }
    }
}

TEST_F(EmulatorFiles, PatchWritesAtTheOffsetAndRefusesAnOffsetBeyondTheEnd) {
    const auto item = upload("p.txt", "hello world");
    const std::string pid = item["id"];

    // "world" begins at offset 6 and the new text is just as long, so the file keeps its 11 bytes.
    auto response = call("PATCH", "file?pid=" + pid + "&offset=6&mtime=1600000000", "WORLD");
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(server.fileContent(userId, "/p.txt"), "hello WORLD");

    // Writing at the end appends; by path as well as by id.
    response = call("PATCH", "file?path=%2Fp.txt&offset=11&mtime=1600000001", "!!");
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(server.fileContent(userId, "/p.txt"), "hello WORLD!!");

    // The file has 13 bytes by now. Offset 13 would append, while 14 would leave a gap of one byte
    // and is refused with 416.
    response = call("PATCH", "file?pid=" + pid + "&offset=14", "x");
    EXPECT_EQ(response.status, 416);
    EXPECT_EQ(json::parse(response.body)["code"], "416");
    // A missing offset is a bad request and is not taken as 0; an unknown id gives 404.
    EXPECT_EQ(call("PATCH", "file?pid=" + pid, "x").status, 400);
    EXPECT_EQ(call("PATCH", "file?pid=nope&offset=0", "x").status, 404);

    const auto listed = json::parse(call("GET", "dir?path=%2F").body);
    ASSERT_EQ(listed["members"].size(), 1u);
    // 11 bytes plus the two appended ones. The size and the time of the second write show that the
    // refused calls after it changed nothing.
    EXPECT_EQ(listed["members"][0]["size"], 13);
    EXPECT_EQ(listed["members"][0]["mtime"], 1600000001);
}

TEST_F(EmulatorFiles, RangedWritesOnOneConnectionWriteOnlyTheirOwnBytes) {
    const std::string pid = upload("r.bin", "0123456789")["id"];
    // One connection, requests back to back: an empty body first, a shorter
    // body after a longer one, a refused one, and one of unknown length.
    auto patch = [&](const std::string& query, const std::string& body, const std::string& more = {}) {
        // The requests are written out by hand so that they can be joined and sent in one go. Each
        // one carries the exact length of its own body, which is what separates it from the
        // request that follows.
        return "PATCH /2.1/file?pid=" + pid + query + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: " +
               bearer(token) + "\r\n" + more + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // The chunked form has no Content-Length: "2" is the size of the chunk, "++" its data, and "0"
    // ends the body. Offset 10 is the end of the ten-byte file, so the two bytes are appended.
    // `Connection: close` marks this as the last request.
    const std::string chunked = "PATCH /2.1/file?pid=" + pid + "&offset=10 HTTP/1.1\r\nHost: localhost\r\n"
                                "Authorization: " + bearer(token) + "\r\nTransfer-Encoding: chunked\r\n"
                                "Connection: close\r\n\r\n2\r\n++\r\n0\r\n\r\n";
    // The twelve bytes of the refused write still have to be taken off the connection. Otherwise
    // they would be read as the start of the chunked request, and its answer would not be 200.
    const std::string answers = client->raw(patch("&offset=0", "") + patch("&offset=0", "ABCDEFGH") +
                                                patch("&offset=2", "xy") + patch("&offset=99", "zzzzzzzzzzzz") +
                                                chunked,
                                            "\r\n\r\n{}HTTP/1.1 200 OK never");
    std::vector<std::string> statuses;
    // Each status line begins with the nine characters "HTTP/1.1 ", so the three digits of the
    // status start at `at + 9`. Searching on from `at + 1` finds the next answer.
    for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(answers.substr(at + 9, 3));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "200", "200", "416", "200"})) << answers;
    // The empty write leaves 0123456789, the second gives ABCDEFGH89, the third ABxyEFGH89, the
    // refused one changes nothing, and the chunked one adds "++". Bytes left over from the longer
    // body would show up in place of "EFGH" or "89".
    EXPECT_EQ(server.fileContent(userId, "/r.bin"), "ABxyEFGH89++");
}

TEST_F(EmulatorFiles, DeleteRemovesFilesAndDirectoryTrees) {
    const auto item = upload("gone.txt", "x");
    EXPECT_EQ(call("DELETE", "file?pid=" + item["id"].get<std::string>()).status, 200);
    EXPECT_EQ(call("GET", "file?path=%2Fgone.txt").status, 404);
    EXPECT_EQ(call("DELETE", "file?path=%2Fgone.txt").status, 404);

    ASSERT_EQ(call("POST", "dir?path=%2Ftree").status, 200);
    ASSERT_EQ(call("POST", "file?dir=%2Ftree&name=leaf.txt", "x").status, 200);
    EXPECT_EQ(call("DELETE", "file?path=%2Ftree").status, 400); // a directory is not a file
    EXPECT_EQ(call("DELETE", "dir?path=%2Ftree").status, 200);
    // The file was not deleted by name; it went with the directory above it.
    EXPECT_EQ(call("GET", "file?path=%2Ftree%2Fleaf.txt").status, 404);
    // The root itself cannot be deleted and gets 403.
    EXPECT_EQ(call("DELETE", "dir?path=%2F").status, 403);
}

TEST_F(EmulatorFiles, DirectoriesAreCreatedAndListedWithPaging) {
    auto response = call("POST", "dir?path=%2Fdocs&mtime=1500000000");
    ASSERT_EQ(response.status, 200) << response.body;
    const auto docs = json::parse(response.body);
    EXPECT_EQ(docs["type"], "dir");
    EXPECT_EQ(docs["path"], "/docs");
    EXPECT_EQ(docs["mtime"], 1500000000);
    EXPECT_EQ(docs["nmembers"], 0);

    // With "pid" the path is a name below that directory; a form body works too.
    response = call("POST", "dir", "pid=" + docs["id"].get<std::string>() + "&path=sub",
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(json::parse(response.body)["path"], "/docs/sub");
    EXPECT_EQ(json::parse(response.body)["parent_id"], docs["id"]);

    EXPECT_EQ(call("POST", "dir?path=%2Fdocs").status, 409);
    // Override accepts the existing directory and does not empty it: "sub" is still in the listing
    // further down.
    EXPECT_EQ(call("POST", "dir?path=%2Fdocs&on_exist=override").status, 200);
    EXPECT_EQ(json::parse(call("POST", "dir?path=%2Fdocs&on_exist=autoname").body)["name"], "docs%20%281%29");
    // Missing parents are not created along the way; /none has to exist first.
    EXPECT_EQ(call("POST", "dir?path=%2Fnone%2Fdeeper").status, 404);

    // Created out of alphabetical order, so that the sorted listing below cannot be the order of
    // arrival by chance.
    for (const std::string name : {"c.txt", "a.txt", "b.txt"}) {
        ASSERT_EQ(call("POST", "file?dir=%2Fdocs&name=" + name, "x").status, 200);
    }
    const auto listing = json::parse(call("GET", "dir?pid=" + docs["id"].get<std::string>() + "&members=all").body);
    EXPECT_EQ(listing["id"], docs["id"]);
    EXPECT_EQ(listing["nmembers"], 4);
    std::vector<std::string> names;
    for (const auto& member : listing["members"]) names.push_back(member["name"]);
    // Directories come before files, which is why "sub" precedes "a.txt"; the files follow by
    // name.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "a.txt", "b.txt", "c.txt"}));

    // The limit reads as offset and count: one file is skipped, and of the five asked for, two are
    // left, b.txt and c.txt. `nmembers` is 3 because it counts the matching files before paging
    // and leaves "sub" out.
    const auto files = json::parse(call("GET", "dir?path=%2Fdocs&members=file&limit=1,5").body);
    EXPECT_EQ(files["nmembers"], 3);
    ASSERT_EQ(files["members"].size(), 2u);
    EXPECT_EQ(files["members"][0]["name"], "b.txt");

    const auto none = json::parse(call("GET", "dir?path=%2Fdocs&members=none").body);
    EXPECT_FALSE(none.contains("members"));
    // Leaving the members out does not change the count, which covers "sub" and the three files
    // again.
    EXPECT_EQ(none["nmembers"], 4);
}

TEST_F(EmulatorFiles, BearerTokenIsBase64DecodedBeforeLookup) {
    const json expected = {{"error", "invalid_token"},
                           {"error_description", "The access token is invalid or has expired"}};
    const std::string expiring = server.issueToken(userId);
    server.expireToken(expiring);
    // Each header has a different defect, yet the answer must be the same for all six. The last
    // one cuts the seven characters of "Bearer " from a valid header, so the scheme is the one
    // thing wrong with it.
    const std::vector<std::tuple<std::string, std::optional<std::string>>> refused = {
        {"no header", std::nullopt},
        {"raw token without Base64", "Bearer " + token},
        {"invalid Base64", "Bearer !!not-base64!!"},
        {"unknown token", bearer("no-such-token")},
        {"expired token", bearer(expiring)},
        {"other scheme", "Basic " + bearer(token).substr(7)},
    };
    for (const auto& [what, header] : refused) {
        std::map<std::string, std::string> headers;
        if (header) headers["Authorization"] = *header;
        const auto response = client->send("GET", "/2.1/dir?path=%2F", {}, headers);
        EXPECT_EQ(response.status, 401) << what;
        // Parsing without exceptions turns a body that is not JSON into a value that fails the
        // comparison, so the loop goes on to the next case.
        EXPECT_EQ(json::parse(response.body, nullptr, false), expected) << what;
    }
    // The same request with the fixture's own token succeeds, so the refusals above are due to the
    // header alone.
    EXPECT_EQ(client->send("GET", "/2.1/dir?path=%2F", {}, auth()).status, 200);

    // Each user sees only their own tree.
    const auto bob = server.addUser("bob");
    const auto item = upload("private.txt", "x");
    const auto asBob = client->send("GET", "/2.1/file?pid=" + item["id"].get<std::string>(), {},
                                    {{"Authorization", bearer(server.issueToken(bob))}});
    // An id that belongs to another user is answered with 404, like an unknown one, and not with
    // 403.
    EXPECT_EQ(asBob.status, 404);
}

} // namespace
} // namespace korvana::emulator::testing
