/*
 * Runs the business facades end to end against an emulated service and checks what comes back,
 * what the server counted and what was logged. Calls go in through the switching facade, and small
 * adapters turn each kind of completion into one JSON answer, so that a single table can judge
 * many operations. The fixtures build on one another: the base one wires manager, facades and
 * connectivity together, and two derived ones add an opened share link and a blocking feature
 * fetch. Failures are provoked by simulated offline state, deleted or expired tokens and faults
 * injected into the server. Completions capture locals of the tests by reference, so a test has to
 * wait for its answer before those locals go out of scope.
 */
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/ShareLinkTokenSource.h>

#include <support/BusinessTestSupport.h>
#include <support/FakeReachability.h>
#include <support/TestImages.h>

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

namespace korvana::business {
namespace {

using api::JSONObject;
using testing::Results;

/// Any facade answer as JSON, so one table can check them all: bytes as
/// {"bytes": text}, a file as {"file": content}, nothing as {}.
using Answer = BusinessResult<JSONObject>;
using AnswerCompletion = std::function<void(Answer)>;

// An object answer already has the table's shape, so the completion is handed on unwrapped; the
// function gives such methods the same call form as the adapters below.
JSONCompletion asAnswer(AnswerCompletion done)
{
    return done;
}
// Turns a list answer into one JSON array, which lets a check use size() and a[0] on it. An error
// is passed through with its kind intact.
JSONListCompletion listAnswer(AnswerCompletion done)
{
    // The completion is captured by value because this function has returned long before the
    // answer arrives. The adapters below do the same.
    return [done](BusinessResult<api::JSONObjectList> result) {
        done(result ? Answer(JSONObject(*result)) : Answer(std::unexpected(result.error())));
    };
}
// Copies the raw bytes into a string without decoding them, so a check can compare text as well as
// look at the leading bytes of a binary file.
BytesCompletion bytesAnswer(AnswerCompletion done)
{
    return [done](BusinessResult<api::Bytes> result) {
        done(result ? Answer(JSONObject{{"bytes", std::string(result->begin(), result->end())}})
                    : Answer(std::unexpected(result.error())));
    };
}
// Reads the downloaded file back when the completion runs, so the check sees what is on disk and
// not just the path that was reported. A file that cannot be opened reads as empty text, which
// then fails the content comparison.
FileURLCompletion fileAnswer(AnswerCompletion done)
{
    return [done](BusinessResult<api::FileURL> result) {
        if (!result) {
            done(std::unexpected(result.error()));
            return;
        }
        // Binary mode keeps line ends as they were written, so the text equals the stored bytes.
        std::ifstream in(*result, std::ios::binary);
        done(JSONObject{{"file", std::string(std::istreambuf_iterator<char>(in), {})}});
    };
}
// Success without a value becomes an empty object. A check such as a.empty() therefore adds
// nothing beyond the success itself; cases that need proof of an effect look at the server's files
// instead.
DoneCompletion doneAnswer(AnswerCompletion done)
{
    return [done](BusinessResult<void> result) {
        done(result ? Answer(JSONObject::object()) : Answer(std::unexpected(result.error())));
    };
}
// Keeps the boolean under "flag", so a successful false stays distinct from an error.
FlagCompletion flagAnswer(AnswerCompletion done)
{
    return [done](BusinessResult<bool> result) {
        done(result ? Answer(JSONObject{{"flag", *result}}) : Answer(std::unexpected(result.error())));
    };
}

/// The REST client against the emulator over TLS, and the business facades
/// over it: the switching facade with a reachability the test controls.
class FacadeFixture : public api::testing::EmulatorFixture {
protected:
    // Builds the objects from the bottom up, because each constructor takes the ones before it:
    // the manager goes into the online and offline facades, and both of these go with the
    // connectivity manager into the switching facade.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        // The aliasing constructor with an empty owner gives a shared_ptr that points at the
        // process-wide manager but owns nothing. Dropping the last copy therefore does not delete
        // the singleton.
        manager = std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        online = std::make_shared<OnlineAPIFacade>(manager);
        offline = std::make_shared<OfflineAPIFacade>(manager);
        connectivity = KorvanaConnectivityManager::create(std::make_shared<api::KorvanaConnectivityManager>(reachability));
        facade = std::make_shared<KorvanaAPIFacade>(connectivity, online, offline);
        queue = platform::DispatchQueue::create("FacadeTest");
    }

    // Uploads a file and returns the id the service gave it. The expectation is not fatal: after a
    // failed upload the test goes on with an empty id. Callers that address the file by path
    // ignore the result and use the call just to create the file. The default content is what the
    // download cases compare against.
    std::string idOf(const std::string& name, const std::string& content = "hello world")
    {
        const auto item = put(name, content);
        EXPECT_TRUE(item.has_value());
        return item ? item->value("id", std::string()) : std::string();
    }

    // Bundles the parameters with the fixture's own queue, on which the completions are then
    // expected. Tests with a share token pass a custom scope in place of the user's.
    APIFacadeCommonParameter parameter(JSONObject parameters,
                                       BusinessTokenScope scope = BusinessTokenScope::userSpace()) const
    {
        return APIFacadeCommonParameter{std::move(parameters), queue, std::move(scope)};
    }

    // Sums the server's counters over five methods and 29 paths, 145 pairs in all. Tests take the
    // sum before and after a group of calls, and equal sums mean that no request to a listed path
    // arrived. A request to a path outside the list goes unnoticed, so a new endpoint has to be
    // added here.
    std::size_t totalCalls() const
    {
        std::size_t total = 0;
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
            for (const char* path : {"file", "dir", "dir/move", "dir/rename", "file/move", "file/rename", "file/hash",
                                     "file/url", "file/thumbnail", "file/image/rotate", "file/truncate",
                                     "file/archive/inflate", "fs/copy", "fs/move", "fs/delete", "meta", "search",
                                     "user/me", "features", "app/me", "share", "sharelink", "share/token",
                                     "share/external", "sharelink/info", "sharelink/download", "sharelink/thumbnail",
                                     "share/invite", "sharelink/invite"}) {
                total += server.callCount(method, path);
            }
        }
        return total;
    }

    // Created with the fixture object itself, so it already exists when SetUp hands it to the
    // connectivity manager.
    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<api::KorvanaManagerProtocol> manager;
    std::shared_ptr<OnlineAPIFacade> online;
    std::shared_ptr<OfflineAPIFacade> offline;
    std::shared_ptr<KorvanaConnectivityManager> connectivity;
    // Tests call through this pointer and may replace it: the backup test puts in a subclass that
    // shares the same online, offline and connectivity objects.
    std::shared_ptr<KorvanaAPIFacade> facade;
    std::shared_ptr<platform::DispatchQueue> queue;
};

// One row of the operation table. The call starts the operation and passes on the completion
// wrapped in a fitting adapter; the check then judges the JSON, or ignores it and looks at the
// server's state.
struct OperationCase {
    const char* name;
    std::function<void(AnswerCompletion)> call;
    std::function<bool(const JSONObject&)> check;
};

// The rows form a sequence and cannot be reordered freely. "/made" is created, then renamed to
// "/renamed", which later serves as the destination of moves and copies; the share rows need the
// link created up front, so its deletion comes last. The lambdas refer to the ids by reference,
// which works because the table is used within this function.
TEST_F(FacadeFixture, EveryOperationTableThroughTheFacade)
{
    const std::string docId = idOf("doc.txt");
    const std::string moveId = idOf("move.txt");
    const std::string renameId = idOf("rename.txt");
    const std::string copyId = idOf("copy.txt");
    const std::string fsMoveId = idOf("fsmove.txt");
    const std::string fsDeleteId = idOf("fsdelete.txt");
    // This file and the next are addressed by path in their rows, so their ids are not kept.
    idOf("delete.txt");
    idOf("trunc.txt", "0123456789");
    {
        // A real PNG, since the thumbnail row expects image bytes back and recognises them by the
        // PNG signature at the start.
        const auto picture = testing::solidPng(8, 4, {1, 2, 3, 255});
        idOf("pic.png", std::string(picture.begin(), picture.end()));
    }
    // Six known characters, so that the patch below can be verified byte by byte.
    const std::string patchId = idOf("patch.txt", "abcdef");
    const auto target = server.fileContent(userId, "/doc.txt");
    ASSERT_TRUE(target);
    const auto downloadTarget = folder / "downloaded.txt";
    const auto mtime = std::chrono::system_clock::now() - std::chrono::hours(24);

    // One share of the user's own, for the share operations.
    Results<JSONObject> created;
    // Done before the table is built, because several rows capture the resulting id. The
    // shareLinks row expects exactly one link, so another one created here would break it.
    facade->createShareLink({{"path", "/doc.txt"}}, queue, created.completion());
    const auto link = created.one();
    ASSERT_TRUE(link) << link.error().description();
    const std::string shareId = link->value("id", std::string());
    ASSERT_FALSE(shareId.empty());

    const std::vector<OperationCase> cases = {
        // Transfers, thumbnails, search, directory information.
        {"downloadFile", [&](AnswerCompletion done) { facade->downloadFile(parameter({{"path", "/doc.txt"}}), nullptr, bytesAnswer(done)); },
         [](const JSONObject& a) { return a["bytes"] == "hello world"; }},
        {"downloadFile headers",
         [&](AnswerCompletion done) {
             // An HTTP byte range includes both ends: 0-4 covers five bytes, so "hello world"
             // comes back as "hello". This shows that the extra header reaches the service.
             facade->downloadFile(parameter({{"path", "/doc.txt"}}), api::HeaderFields{{"Range", "bytes=0-4"}}, nullptr,
                                  bytesAnswer(done));
         },
         [](const JSONObject& a) { return a["bytes"] == "hello"; }},
        {"downloadFileInURL",
         [&](AnswerCompletion done) {
             // The adapter reads the file from the URL in the answer, so this row covers both the
             // reported location and the written content.
             facade->downloadFileInURL(downloadTarget, parameter({{"path", "/doc.txt"}}), nullptr, fileAnswer(done));
         },
         [](const JSONObject& a) { return a["file"] == "hello world"; }},
        {"fileThumbnail", [&](AnswerCompletion done) { facade->fileThumbnail(parameter({{"path", "/pic.png"}, {"width", 100}}), nullptr, bytesAnswer(done)); },
         [](const JSONObject& a) { return a["bytes"].get<std::string>().starts_with("\x89PNG"); }},
        {"search", [&](AnswerCompletion done) { facade->search(parameter({{"pattern", "doc"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.contains("result") && a["result"].size() == 1; }},
        {"directoriesInformation without id",
         [&](AnswerCompletion done) { facade->directoriesInformation(parameter({{"path", "/"}, {"id", "nonsense"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.contains("members") && a["members"].size() >= 9; }},
        {"patchFile",
         [&](AnswerCompletion done) {
             // Two bytes are written at offset 2: "abcdef" keeps "ab", gets "XY" in place of "cd"
             // and keeps "ef". The check reads the server's copy, as the answer itself carries no
             // content.
             facade->patchFile(PatchFileInfo(patchId, api::Bytes{'X', 'Y'}, 2, std::nullopt), queue,
                               BusinessTokenScope::userSpace(), nullptr, doneAnswer(done));
         },
         [&](const JSONObject&) { return server.fileContent(userId, "/patch.txt") == "abXYef"; }},
        {"truncateFile",
         [&](AnswerCompletion done) {
             // Cuts the ten characters uploaded above down to 4. The check falls back to -1 when
             // the answer has no size, so a missing value cannot pass.
             facade->truncateFile(api::TruncateFile::path("/trunc.txt", 4, std::nullopt), BusinessTokenScope::userSpace(),
                                  queue, asAnswer(done));
         },
         [](const JSONObject& a) { return a.value("size", -1) == 4; }},
        // Directories, files, file system, metadata.
        {"createDirectory", [&](AnswerCompletion done) { facade->createDirectory(parameter({{"path", "/made"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("name", "") == "made"; }},
        {"renameDirectory",
         [&](AnswerCompletion done) { facade->renameDirectory(parameter({{"path", "/made"}, {"name", "renamed"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("name", "") == "renamed"; }},
        {"moveDirectory",
         [&](AnswerCompletion done) { facade->createDirectory(parameter({{"path", "/tomove"}}), [&, done](Answer made) {
             // The inner completion holds its own copy of done, because the row's outer lambda may
             // have returned by the time the directory has been made.
             ASSERT_TRUE(made);
             // Uses the id from the answer just received. The destination exists only because the
             // two preceding rows made and renamed it, hence the expected path "/renamed/tomove".
             facade->moveDirectory(parameter({{"src_id", made->value("id", "")}, {"dst", "/renamed"}}), asAnswer(done));
         }); },
         [](const JSONObject& a) { return a.value("path", "") == "/renamed/tomove"; }},
        {"deleteFile", [&](AnswerCompletion done) { facade->deleteFile(parameter({{"path", "/delete.txt"}}), doneAnswer(done)); },
         [&](const JSONObject&) { return !server.fileContent(userId, "/delete.txt"); }},
        {"fileHash", [&](AnswerCompletion done) { facade->fileHash(parameter({{"pid", docId}, {"level", 0}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.contains("chash"); }},
        {"rotateImageFile",
         [&](AnswerCompletion done) { facade->rotateImageFile(parameter({{"pid", docId}, {"degrees", 90}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("name", "") == "doc.txt"; }},
        {"moveFile", [&](AnswerCompletion done) { facade->moveFile(parameter({{"src_id", moveId}, {"dst", "/renamed"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("path", "") == "/renamed/move.txt"; }},
        {"renameFile",
         [&](AnswerCompletion done) { facade->renameFile(parameter({{"pid", renameId}, {"name", "renamed.txt"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("name", "") == "renamed.txt"; }},
        {"fileURL", [&](AnswerCompletion done) { facade->fileURL(parameter({{"pid", docId}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("url", "").find("/__emulator/public/") != std::string::npos; }},
        {"copySystemFiles",
         [&](AnswerCompletion done) { facade->copySystemFiles(parameter({{"src_id", {copyId}}, {"dst", "/renamed"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a["done"].size() == 1; }},
        {"moveSystemFiles",
         [&](AnswerCompletion done) { facade->moveSystemFiles(parameter({{"src_id", {fsMoveId}}, {"dst", "/renamed"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a["done"].size() == 1; }},
        {"deleteSystemFiles",
         [&](AnswerCompletion done) { facade->deleteSystemFiles(parameter({{"pid", {fsDeleteId}}}), asAnswer(done)); },
         [](const JSONObject& a) { return a["done"].size() == 1; }},
        {"metadata", [&](AnswerCompletion done) { facade->metadata(parameter({{"pid", docId}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("name", "") == "doc.txt" && a.contains("rshare"); }},
        {"patchMetadata",
         [&](AnswerCompletion done) {
             // Sends a modification time one day in the past, addressed by id. The answer has no
             // value, so the row asks only that the call succeeds.
             facade->patchMetadata(api::PatchMetadata::pid(docId, mtime), BusinessTokenScope::userSpace(), queue,
                                   doneAnswer(done));
         },
         [](const JSONObject& a) { return a.empty(); }},
        // Shares, user, features, application.
        {"featuresInfo", [&](AnswerCompletion done) { facade->featuresInfo({{"fields", "nag"}}, queue, asAnswer(done)); },
         [](const JSONObject& a) { return a.is_object(); }},
        {"shareLinks", [&](AnswerCompletion done) { facade->shareLinks(JSONObject::object(), queue, listAnswer(done)); },
         [&](const JSONObject& a) { return a.is_array() && a.size() == 1 && a[0].value("id", "") == shareId; }},
        {"shareLink", [&](AnswerCompletion done) { facade->shareLink({{"id", shareId}}, queue, asAnswer(done)); },
         [&](const JSONObject& a) { return a.value("id", "") == shareId; }},
        {"modifyShareLink",
         [&](AnswerCompletion done) { facade->modifyShareLink({{"id", shareId}, {"maxcount", 5}}, queue, asAnswer(done)); },
         [](const JSONObject& a) { return a.value("maxcount", 0) == 5; }},
        {"inviteToShareLinkViaEmail",
         [&](AnswerCompletion done) {
             // One recipient goes in, so exactly one entry is expected under "sent".
             facade->inviteToShareLinkViaEmail({{"id", shareId}, {"recipient", {"bob@example.com"}}, {"msg", "hi"}}, queue,
                                               asAnswer(done));
         },
         [](const JSONObject& a) { return a["sent"].size() == 1; }},
        {"createShareElement",
         [&](AnswerCompletion done) { facade->createDirectory(parameter({{"path", "/shared"}}), [&, done](Answer) {
             // The share request waits for the directory's completion, since it names that path.
             // The directory's own answer is not looked at; the share's answer decides the row.
             // The next row then finds this one share element.
             facade->createShareElement({{"path", "/shared"}}, queue, asAnswer(done));
         }); },
         [](const JSONObject& a) { return a.contains("id"); }},
        {"shareElements", [&](AnswerCompletion done) { facade->shareElements(JSONObject::object(), queue, listAnswer(done)); },
         [](const JSONObject& a) { return a.is_array() && a.size() == 1; }},
        {"externalShares", [&](AnswerCompletion done) { facade->externalShares(queue, listAnswer(done)); },
         [](const JSONObject& a) { return a.is_array(); }},
        {"shareToken drops path",
         [&](AnswerCompletion done) { facade->shareToken({{"id", shareId}, {"path", "/not/sent"}}, queue, asAnswer(done)); },
         [](const JSONObject& a) { return a.contains("access_token"); }},
        {"fetchMyUserInformation", [&](AnswerCompletion done) { facade->fetchMyUserInformation(std::nullopt, queue, asAnswer(done)); },
         [](const JSONObject& a) { return a.contains("account") && a.contains("home_id"); }},
        {"applicationInfo", [&](AnswerCompletion done) { facade->applicationInfo(parameter({{"fields", "id"}}), asAnswer(done)); },
         [](const JSONObject& a) { return a.value("id", "") == "korvana-desktop"; }},
        {"deleteShareLink", [&](AnswerCompletion done) { facade->deleteShareLink({{"id", shareId}}, queue, doneAnswer(done)); },
         [](const JSONObject& a) { return a.empty(); }},
    };
    // Runs the rows one at a time, waiting for each answer before starting the next, which is what
    // lets a row build on its predecessors' effects.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, so an answer cannot be taken for that of another operation.
        Results<JSONObject> results;
        std::atomic<int> completions{0};
        // Counts the calls in addition to storing the answer: a completion that had run twice by
        // the time of the check would show as 2.
        c.call([&](Answer answer) {
            ++completions;
            results.completion()(std::move(answer));
        });
        const auto answer = results.one();
        // Fatal on purpose of the sequence: once an operation fails, later rows would miss the
        // directory or share they depend on.
        ASSERT_TRUE(answer) << answer.error().description();
        EXPECT_TRUE(c.check(*answer)) << answer->dump();
        EXPECT_EQ(completions.load(), 1);
    }
}

// Without tokens a call has to end in notLoggedIn through its completion, return no handle and
// leave the server's counters alone.
TEST_F(FacadeFixture, NotSignedInNothingIsSentAndNoHandleIsReturned)
{
    tokens->deleteAll();
    // Taken after the fixture's own requests, so only the calls below can change the sum.
    const auto before = totalCalls();
    // Each entry starts a call and returns whether the handle was null. Methods that return
    // nothing simply yield true, so for them only the delivered error is tested. Empty parameters
    // are enough, because the missing sign-in is reported before they matter.
    std::vector<std::pair<const char*, std::function<bool(AnswerCompletion)>>> calls = {
        {"downloadFile", [&](AnswerCompletion done) { return facade->downloadFile(parameter({{"path", "/x"}}), nullptr, bytesAnswer(done)) == nullptr; }},
        {"search", [&](AnswerCompletion done) { return facade->search(parameter({}), asAnswer(done)) == nullptr; }},
        {"directoriesInformation", [&](AnswerCompletion done) { return facade->directoriesInformation(parameter({}), asAnswer(done)) == nullptr; }},
        {"metadata", [&](AnswerCompletion done) { return facade->metadata(parameter({}), asAnswer(done)) == nullptr; }},
        {"renameFile", [&](AnswerCompletion done) { return facade->renameFile(parameter({}), asAnswer(done)) == nullptr; }},
        {"createDirectory", [&](AnswerCompletion done) { facade->createDirectory(parameter({}), asAnswer(done)); return true; }},
        {"patchMetadata", [&](AnswerCompletion done) {
             return facade->patchMetadata(api::PatchMetadata::pid("1", {}), BusinessTokenScope::userSpace(), queue, doneAnswer(done)) == nullptr; }},
        {"shareLinks", [&](AnswerCompletion done) { facade->shareLinks({}, queue, listAnswer(done)); return true; }},
        {"shareToken", [&](AnswerCompletion done) { facade->shareToken({}, queue, asAnswer(done)); return true; }},
        {"featuresInfo", [&](AnswerCompletion done) { facade->featuresInfo({}, queue, asAnswer(done)); return true; }},
        {"applicationInfo", [&](AnswerCompletion done) { facade->applicationInfo(parameter({}), asAnswer(done)); return true; }},
        {"fetchMyUserInformation", [&](AnswerCompletion done) { facade->fetchMyUserInformation(std::nullopt, queue, asAnswer(done)); return true; }},
        {"logout", [&](AnswerCompletion done) { facade->logout(queue, doneAnswer(done)); return true; }},
        {"retrieveBackupToken", [&](AnswerCompletion done) { facade->retrieveBackupToken(queue, flagAnswer(done)); return true; }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        Results<JSONObject> results;
        // The boolean covers the return value, while the error arrives separately through the
        // completion and is awaited on the next line.
        EXPECT_TRUE(call(results.completion())) << "a handle was returned";
        const auto answer = results.one();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), BusinessError::Kind::notLoggedIn);
    }
    EXPECT_EQ(totalCalls(), before) << "nothing reached the service";

    // The one exception: renaming an opened share sends its request anyway.
    Results<JSONObject> update;
    // This call is made after the counter comparison, since it does raise a counter. The later
    // check wants some error other than notLoggedIn, which shows that the failure did not come
    // from the sign-in test used for the calls above.
    facade->updateExternalShare({{"id", "none"}, {"label", "x"}}, queue, update.completion());
    const auto updated = update.one();
    EXPECT_EQ(server.callCount("PUT", "share/external"), 1U);
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().kind(), BusinessError::Kind::notLoggedIn);

    // On the main thread for the main queue the failure is there before the call returns.
    ASSERT_TRUE(platform::isMainThread());
    // A plain bool is enough here: the completion is expected to run inside the call, on this same
    // thread. Nothing turns the run loop before the check, so a completion merely posted to the
    // main queue would leave it false.
    bool delivered = false;
    facade->search(APIFacadeCommonParameter{{}, platform::DispatchQueue::main(), BusinessTokenScope::userSpace()},
                   [&](BusinessResult<JSONObject>) { delivered = true; });
    EXPECT_TRUE(delivered);
}

// Sends a long list of calls while offline and compares totals: each must complete once with
// noConnection, the ones with a return value must return null, and the request counters must stand
// still.
TEST_F(FacadeFixture, OfflineEveryCallFailsAtOnceWithoutANetworkRequest)
{
    // Set on the connectivity manager that the switching facade was built with, so the facade
    // itself stays the same object.
    connectivity->setOfflineSimulation(true);
    const auto before = totalCalls();
    std::atomic<int> noConnection{0};
    std::atomic<int> other{0};
    // Each completion raises exactly one of the two counters, so a wrong error or an unexpected
    // success ends up in "other". They are atomic because the completions run on the queue while
    // the test goes on making calls.
    auto count = [&](Answer answer) {
        (!answer && answer.error().kind() == BusinessError::Kind::noConnection ? noConnection : other)++;
    };
    int expected = 0;
    // Collects the null checks so that they can be judged together; its size also gives the number
    // of calls made in this first group.
    std::vector<bool> noHandles;
    auto file = std::make_shared<api::UploadElementsForRequest>(api::Bytes{'a'}, std::nullopt, "n", "n", std::nullopt,
                                                                api::HTTPMethod::POST, nullptr);
    (void)file;
    // One parameter set serves calls with quite different needs, since offline they fail before
    // the content is of interest.
    const auto p = parameter({{"path", "/doc.txt"}});
    noHandles.push_back(facade->downloadFile(p, nullptr, bytesAnswer(count)) == nullptr);
    noHandles.push_back(facade->downloadFile(p, {}, nullptr, bytesAnswer(count)) == nullptr);
    noHandles.push_back(facade->downloadFileInURL(folder / "x", p, nullptr, fileAnswer(count)) == nullptr);
    noHandles.push_back(facade->downloadExternalSharedFile(folder / "x", p, nullptr, fileAnswer(count)) == nullptr);
    noHandles.push_back(facade->fileThumbnail(p, nullptr, bytesAnswer(count)) == nullptr);
    noHandles.push_back(facade->externalSharedFileThumbnail(p, nullptr, bytesAnswer(count)) == nullptr);
    noHandles.push_back(facade->search(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->directoriesInformation(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->patchFile({}, queue, BusinessTokenScope::userSpace(), nullptr, doneAnswer(count)) == nullptr);
    noHandles.push_back(facade->truncateFile(api::TruncateFile::path("/a", 1, std::nullopt), BusinessTokenScope::userSpace(),
                                             queue, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->renameDirectory(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->deleteFile(p, doneAnswer(count)) == nullptr);
    noHandles.push_back(facade->fileHash(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->rotateImageFile(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->moveFile(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->renameFile(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->fileURL(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->inflateArchive(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->metadata(p, asAnswer(count)) == nullptr);
    noHandles.push_back(facade->patchMetadata(api::PatchMetadata::pid("1", {}), BusinessTokenScope::userSpace(), queue,
                                              doneAnswer(count)) == nullptr);
    // Twenty calls return a handle, and the size of the vector keeps this part of the total right
    // when a line is added above.
    expected += static_cast<int>(noHandles.size());
    facade->createDirectory(p, asAnswer(count));
    facade->moveDirectory(p, asAnswer(count));
    facade->copySystemFiles(p, asAnswer(count));
    facade->deleteSystemFiles(p, asAnswer(count));
    facade->moveSystemFiles(p, asAnswer(count));
    facade->featuresInfo({}, queue, asAnswer(count));
    facade->shareElements({}, queue, listAnswer(count));
    facade->shareElement({}, queue, asAnswer(count));
    facade->createShareElement({}, queue, asAnswer(count));
    facade->modifyShareElement({}, queue, asAnswer(count));
    facade->deleteShareElement({}, queue, doneAnswer(count));
    facade->shareLinks({}, queue, listAnswer(count));
    facade->shareLink({}, queue, asAnswer(count));
    facade->createShareLink({}, queue, asAnswer(count));
    facade->modifyShareLink({}, queue, asAnswer(count));
    facade->deleteShareLink({}, queue, doneAnswer(count));
    facade->inviteToShareViaEmail({}, queue, asAnswer(count));
    facade->inviteToShareLinkViaEmail({}, queue, asAnswer(count));
    facade->externalShares(queue, listAnswer(count));
    facade->deleteExternalShare(p, doneAnswer(count));
    facade->sharelinkInfoPOST(p, asAnswer(count));
    facade->shareToken({}, queue, asAnswer(count));
    facade->updateExternalShare({}, queue, asAnswer(count));
    facade->fetchMyUserInformation(std::nullopt, queue, asAnswer(count));
    facade->applicationInfo(p, asAnswer(count));
    facade->revokeAuthentication(queue, doneAnswer(count));
    facade->refreshAuthentication(queue, flagAnswer(count));
    facade->retrieveBackupToken(queue, flagAnswer(count));
    // The number of calls from createDirectory to retrieveBackupToken, which have no handle to
    // count by. It has to be changed together with that list. With the twenty above, 48
    // completions are expected.
    expected += 28;
    queue->sync([] {}); // the completions were posted to the queue before this
    // An exact comparison finds both a lost completion, which leaves the count below 48, and a
    // repeated one, which takes it above.
    EXPECT_EQ(noConnection.load(), expected);
    EXPECT_EQ(other.load(), 0);
    for (bool none : noHandles) {
        EXPECT_TRUE(none);
    }
    EXPECT_EQ(totalCalls(), before);

    // The login view: nothing shown, the outcome reported at once.
    std::optional<AnyError> loginError;
    // Neither this counter nor the error is atomic or waited for: the outcome is expected before
    // loginViewController returns, although a queue is passed.
    int loginCalls = 0;
    EXPECT_EQ(facade->loginViewController(nullptr, queue, false, false,
                                          [&](bool, std::optional<AnyError> error, bool) {
                                              ++loginCalls;
                                              loginError = error;
                                          }),
              nullptr);
    ASSERT_EQ(loginCalls, 1);
    ASSERT_TRUE(loginError && loginError->businessError());
    EXPECT_EQ(loginError->businessError()->kind(), BusinessError::Kind::noConnection);

    // Local token state still reaches the REST client; bearer values do not.
    EXPECT_EQ(facade->accessToken(), token);
    EXPECT_EQ(facade->bearerAccessToken(BusinessTokenScope::userSpace()), std::nullopt);

    // Switching back: the next call goes online again.
    connectivity->setOfflineSimulation(false);
    // Success here needs a real answer from the service, so it proves that the facade looks at
    // connectivity for each call and does not stay with the offline side.
    Results<JSONObject> backOnline;
    facade->metadata(parameter({{"path", "/"}}), backOnline.completion());
    EXPECT_TRUE(backOnline.one());
}

// A sign-out has two effects, telling the server and removing the local tokens. Offline only the
// second is possible, and the caller still gets noConnection as the result.
TEST_F(FacadeFixture, ASignOutMadeOfflineStillDeletesTheTokensHere)
{
    connectivity->setOfflineSimulation(true);
    // Makes sure there is a token to lose; otherwise the final check would pass without anything
    // having been deleted.
    ASSERT_TRUE(tokens->read(api::TokenType::korvanaAccess));
    Results<JSONObject> logout;
    facade->logout(queue, doneAnswer(logout.completion()));
    const auto outcome = logout.one();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), BusinessError::Kind::noConnection) << "the server was not reached";
    EXPECT_EQ(tokens->read(api::TokenType::korvanaAccess), std::nullopt);

    // Stores a new token because the logout has just cleared them. The simulation is still on, so
    // resetAuthentication is also tested offline, and it has no completion to wait for.
    tokens->write("again", api::TokenType::korvanaRefresh);
    facade->resetAuthentication();
    EXPECT_EQ(tokens->read(api::TokenType::korvanaRefresh), std::nullopt);
}

} // namespace
} // namespace korvana::business

namespace korvana::business {
namespace {

/// A password-protected share link of the user's own file, opened through
/// its token: the token expires on the service and is renewed through the
/// share-token endpoint with the link's password.
class ShareLinkFixture : public FacadeFixture {
protected:
    // Distinctive text, so that finding it in a log line can only mean that the password was
    // written there.
    static constexpr const char* password = "pw-S3cret-42";

    // Creates the link with a password, fetches a first token through the token source and wraps
    // it for use as a request scope. That first fetch already counts as one POST to "share/token",
    // which refreshes() takes off again.
    void SetUp() override
    {
        FacadeFixture::SetUp();
        // Turned on before the link and its token are requested, so that the sharing channel's
        // detailed lines from these steps are covered by the check in TearDown too.
        verbose = std::make_unique<testing::VerboseChannel>(BusinessLogChannel::sharing);
        idOf("shared.txt", "shared content");
        Results<JSONObject> created;
        facade->createShareLink({{"path", "/shared.txt"}, {"password", password}}, queue, created.completion());
        const auto link = created.one();
        ASSERT_TRUE(link) << link.error().description();
        shareId = link->value("id", std::string());
        // The source gets the facade, so a renewal travels the same way as any other call and
        // shows up in the server's counters. The fixture keeps a reference to it, and tests change
        // its password to make renewals fail.
        source = std::make_shared<ShareLinkTokenSource>(facade, shareId, password);
        Results<JSONObject> first;
        // Converts the token result to the JSON form that Results holds, so the same waiting
        // helper can be used. Capturing "first" by reference is fine because its answer is awaited
        // below, before SetUp ends.
        source->fetchToken(source->password(), [&](common::Result<std::string, BusinessError> fetchedToken) {
            first.completion()(fetchedToken ? BusinessResult<JSONObject>(JSONObject{{"token", *fetchedToken}})
                                     : BusinessResult<JSONObject>(std::unexpected(fetchedToken.error())));
        });
        const auto fetched = first.one();
        ASSERT_TRUE(fetched) << fetched.error().description();
        // Pairs the current token text with the source that can renew it. Requests take this
        // object and not the text, so after a renewal token() returns the new value.
        shareToken = std::make_shared<ExternalShareAccessToken>((*fetched)["token"].get<std::string>(), source);
        // Remembers the first token for the log check at the end; a renewal would otherwise make
        // it unreachable.
        seenTokens.push_back(shareToken->token());
    }

    // Runs after each test of this fixture, so the secrecy of the log is checked for successful,
    // failed and cancelled renewals alike.
    void TearDown() override
    {
        // No line of the whole run shows a share token or the password.
        for (const auto& secret : seenTokens) {
            // The streamed part is evaluated only if the expectation fails, that is, when there is
            // at least one line. That is why front() is allowed here.
            EXPECT_TRUE(log.linesContaining(secret).empty()) << log.linesContaining(secret).front();
        }
        EXPECT_TRUE(log.linesContaining(password).empty()) << log.linesContaining(password).front();
        // Ends the detailed logging before the base fixture is taken down, in the reverse of the
        // order used in SetUp.
        verbose.reset();
        FacadeFixture::TearDown();
    }

    // Expires the token on the server only. The client goes on holding it and learns of the expiry
    // when its next request is refused, which is the situation these tests need.
    void expire()
    {
        server.expireToken(shareToken->token());
    }

    // Asks for the link's information with the share token and waits for the final answer, after
    // any renewal and repetition. The token is recorded afterwards because the call may have
    // replaced it.
    BusinessResult<JSONObject> linkInfo()
    {
        Results<JSONObject> results;
        facade->sharelinkInfoPOST(parameter({{"fields", "id"}}, BusinessTokenScope::custom(shareToken)),
                                  results.completion());
        auto result = results.one();
        seenTokens.push_back(shareToken->token());
        return result;
    }

    // Leaves out the fetch made in SetUp, so 0 means that no renewal was attempted. It counts
    // requests, including those that were refused.
    std::size_t refreshes() const { return server.callCount("POST", "share/token") - 1; }
    // Counts attempts and not calls: a request that is refused and then repeated adds 2.
    std::size_t infoRequests() const { return server.callCount("POST", "sharelink/info"); }

    testing::AllLogLines log;
    std::unique_ptr<testing::VerboseChannel> verbose;
    std::string shareId;
    std::shared_ptr<ShareLinkTokenSource> source;
    std::shared_ptr<ExternalShareAccessToken> shareToken;
    // Share tokens in use during the test, for TearDown to search the log for. A test that can
    // cause a renewal without going through linkInfo has to add the new token itself.
    std::vector<std::string> seenTokens;
};

// Follows the counters through three calls. The first takes one info request; each of the next two
// meets an expired token and takes two, giving 1, 3 and 5, with 0, 1 and 2 renewals.
TEST_F(ShareLinkFixture, AnExpiredTokenIsRenewedOnceAndTheRequestRepeatedOnce)
{
    const auto first = linkInfo();
    ASSERT_TRUE(first) << first.error().description();
    // Only "id" was asked for, so a single key shows that the field list was respected. The
    // comparison further down uses this answer to show that the repetition kept it.
    EXPECT_EQ(first->size(), 1U) << first->dump();
    EXPECT_EQ(infoRequests(), 1U);
    EXPECT_EQ(refreshes(), 0U);

    // A copy of the text, since the token object itself will hold the new value after the renewal.
    const std::string before = shareToken->token();
    expire();
    const auto repeated = linkInfo();
    ASSERT_TRUE(repeated) << repeated.error().description();
    EXPECT_EQ(refreshes(), 1U);
    EXPECT_EQ(infoRequests(), 3U) << "the refused request and its one repetition";
    EXPECT_NE(shareToken->token(), before) << "the repetition went with the new token";
    EXPECT_EQ(*repeated, *first) << "the repetition asked for the same fields";

    // Expiring twice in a row: two renewals.
    expire();
    ASSERT_TRUE(linkInfo());
    EXPECT_EQ(refreshes(), 2U);
    EXPECT_EQ(infoRequests(), 5U);

    const auto lines = log.lines();
    // One success line is expected per renewal, with the reason and the share it belongs to. The
    // fetch in SetUp is no renewal and must not add a third.
    const auto success = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find("refresh custom access token success: invalidExternalShareToken, for: ShareLinkTokenSource(share " +
                         shareId + ")") != std::string::npos;
    });
    EXPECT_EQ(success, 2);
}

// Covers two ways in which a renewal can fail. If the renewal request was made and refused, its
// error replaces the original one; if there is nobody to ask for a new token, the caller gets the
// error of the first request.
TEST_F(ShareLinkFixture, AFailedRenewalDeliversItsOwnErrorAndNothingIsRepeated)
{
    // Changes only the source's copy; the link on the server keeps its password, so the renewal is
    // refused.
    source->setPassword("wrong-password");
    expire();
    const auto result = linkInfo();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().kind(), BusinessError::Kind::invalidExternalShareToken)
        << "the renewal's failure, not the first request's";
    // SetUp accounts for one request, so at least 2 means that a renewal was really tried. The
    // info count of 1 then shows that the refused request was not sent again.
    EXPECT_GE(server.callCount("POST", "share/token"), 2U);
    EXPECT_EQ(infoRequests(), 1U);

    // Its share root gone, the token cannot be renewed: the request's own error.
    source->setPassword(password);
    // Has the same expired token text but an empty reference to its source. The right password was
    // put back just before, so the missing source is the one thing that prevents a renewal.
    auto orphan = std::make_shared<ExternalShareAccessToken>(shareToken->token(), std::weak_ptr<ShareTokenSource>());
    Results<JSONObject> results;
    facade->sharelinkInfoPOST(parameter({{"fields", "id"}}, BusinessTokenScope::custom(orphan)), results.completion());
    const auto orphaned = results.one();
    ASSERT_FALSE(orphaned);
    EXPECT_EQ(orphaned.error().kind(), BusinessError::Kind::invalidExternalShareToken);
    const auto lines = log.lines();
    // Matches the message only up to the "#"; the part after it is not compared.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("unable to unwrap externalSharedRootDirectory from custom(ExternalShareAccessToken(#") !=
               std::string::npos;
    }));
}

// A renewal can succeed as an HTTP exchange and still bring no usable token. Here the status is
// 200, but "access_token" is a number; that counts as a missing value, and the original request is
// not repeated.
TEST_F(ShareLinkFixture, ARenewalAnswerWithoutTokenIsAFormatError)
{
    emulator::FaultRule fault;
    fault.method = "POST";
    fault.pathPattern = "share/token";
    fault.status = 200;
    fault.body = R"({"token_type": "bearer", "access_token": 17})";
    // Injected after SetUp has fetched its token, so it affects only the renewal.
    server.injectFault(fault);
    expire();
    const auto result = linkInfo();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), BusinessError::Kind::formatError);
    EXPECT_EQ(result.error().formatErrorValue(), FormatError::missingJSONValue);
    EXPECT_EQ(infoRequests(), 1U);
}

// The caller holds one handle while the request behind it changes from the first attempt to the
// repetition. Cancelling that handle late must stop the second attempt and deliver "cancelled".
TEST_F(ShareLinkFixture, CancellingDirectoryInformationStopsItsRepetition)
{
    // Both attempts are slow; the first is refused (its token expired).
    emulator::FaultRule slow;
    slow.method = "GET";
    slow.pathPattern = "dir";
    // Long enough to tell the outcomes apart by time: two full attempts take at least 6 seconds,
    // while a cancelled repetition ends soon after the first 3.
    slow.delay = std::chrono::milliseconds(3000);
    server.injectFault(slow);
    expire();
    Results<JSONObject> results;
    const auto handle = facade->directoriesInformation(
        parameter({{"id", "dropped"}}, BusinessTokenScope::custom(shareToken)), results.completion());
    // The wrapper gives access to the request currently behind the handle, which the test watches
    // in order to see the repetition start.
    auto wrapper = std::dynamic_pointer_cast<CancelableWrapper>(handle);
    ASSERT_TRUE(wrapper);
    // Read while the first attempt is still held up by the delay, so this is the first request and
    // not its successor.
    const auto first = wrapper->cancelable();
    const auto started = std::chrono::steady_clock::now();
    // Turns the main run loop until the wrapper holds a different request. Cancelling earlier
    // would hit the first attempt and miss the case under test.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return wrapper->cancelable() != first; },
                                                   std::chrono::seconds(30)))
        << "the repetition was sent";
    wrapper->cancel();
    const auto outcome = results.one();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), BusinessError::Kind::cancelled) << outcome.error().description();
    // The limit lies between the roughly 3 seconds of the refused attempt and the 6 seconds of two
    // complete ones, leaving room for the renewal in between.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5500))
        << "the repetition did not run to its end";
    EXPECT_EQ(refreshes(), 1U);
    // This test does not use linkInfo, so it adds the renewed token to the log check itself.
    seenTokens.push_back(shareToken->token());
}

// Ten requests fail on the same expired token at about the same time. They have to wait for one
// common renewal and then each be repeated with its result.
TEST_F(ShareLinkFixture, TenConcurrentExpiriesShareOneRenewal)
{
    // The renewal takes a while, so every request goes out with the expired
    // token and is refused while the one renewal runs.
    emulator::FaultRule slowRenewal;
    slowRenewal.method = "POST";
    slowRenewal.pathPattern = "share/token";
    // The delay keeps the renewal open for a second, time enough for the other refusals to arrive
    // and join it.
    slowRenewal.delay = std::chrono::milliseconds(1000);
    server.injectFault(slowRenewal);
    expire();
    constexpr int requests = 10;
    Results<JSONObject> results;
    std::vector<std::thread> callers;
    // Separate threads make the calls overlap. They share one token object, which is what ties
    // their renewals together.
    for (int i = 0; i < requests; ++i) {
        callers.emplace_back([&] {
            facade->sharelinkInfoPOST(parameter({{"fields", "id"}}, BusinessTokenScope::custom(shareToken)),
                                      results.completion());
        });
    }
    // Joining means only that the calls have been made; the answers are waited for below.
    for (auto& caller : callers) {
        caller.join();
    }
    const auto all = results.waitFor(requests);
    seenTokens.push_back(shareToken->token());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(requests));
    for (const auto& result : all) {
        EXPECT_TRUE(result) << result.error().description();
    }
    EXPECT_EQ(refreshes(), 1U);
    // Ten refused requests and ten repetitions make 20. A higher number would mean that a request
    // was repeated more than once.
    EXPECT_EQ(infoRequests(), static_cast<std::size_t>(2 * requests)) << "each repeated once";
    // Lets completions already posted to the queue run before counting again, so that an eleventh
    // one would be seen.
    queue->sync([] {});
    EXPECT_EQ(results.count(), static_cast<std::size_t>(requests)) << "exactly one completion each";
}

} // namespace
} // namespace korvana::business

#include <KorvanaBusiness/Features.h>

namespace korvana::business {
namespace {

// Adds a blocking feature fetch to the base fixture, so that tests can set the server's answers
// and read the resulting features in a straight line.
class FeatureFixture : public FacadeFixture {
protected:
    // The facades built by the base hold a pointer to this same shared manager, so the new
    // configuration applies to them without rebuilding.
    void SetUp() override
    {
        FacadeFixture::SetUp();
        // Backup tokens come from the emulator's own authorization server.
        api::KorvanaManager::shared().setKorvanaConfig(api::testing::makeConfig(server.baseURL(), server.oauthBaseURL()));
    }

    // Starts the fetch and blocks until its completion has run, for at most 60 seconds; after that
    // the expectation fails and a timeout error is returned. It also checks for each fetch that
    // the completion ran on the business processing queue.
    BusinessResult<Features> fetch(ConnectAPIOptions options, AppType appType = AppType::korvana)
    {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<BusinessResult<Features>> result;
        bool onProcessingQueue = false;
        // Takes the facade from the member at the time of the call, so a test that replaces the
        // member changes what later fetches use.
        KvFeatureManager::fetchFeatures(options, facade, appType, [&](BusinessResult<Features> fetched) {
            std::lock_guard lock(mutex);
            // Has to be asked inside the completion, because the answer depends on the queue that
            // is executing at that moment.
            onProcessingQueue = KorvanaDispatchQueue::businessProcessingQueue()->isCurrent();
            result = std::move(fetched);
            // Notifies while the lock is still held. The waiting side cannot go on and destroy the
            // condition variable, a local of this function, before the notification is done.
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        // With the predicate, a result that arrived before the wait began is noticed at once, and
        // a spurious wake-up does not end the wait.
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); }));
        EXPECT_TRUE(onProcessingQueue);
        return result ? *result : BusinessResult<Features>(std::unexpected(BusinessError::timeout()));
    }
};

// Each case sets the server's feature answer and checks how it is translated: missing keys, wrong
// types and correct values. Each case runs a complete fetch, so the requested field list has its
// effect as well.
TEST_F(FeatureFixture, SharingDefaultsAndValuesFromTheAnswer)
{
    struct Case {
        const char* name;
        JSONObject answer; // merged over the emulator's answer; null removes a key
        AppType appType;
        std::function<void(const Features&)> check;
    };
    // Removes every key of the emulator's default answer.
    JSONObject none = JSONObject::object();
    // A null removes a key, so this object leaves the answer without any of the listed keys. A key
    // missing from this list would keep the emulator's default and spoil the case for missing
    // values.
    for (const char* key : {"nag", "sharelink_downloads", "sharelink_password", "share_password", "sharelink_edit",
                            "share_edit", "sharelink_enabled", "share_enabled", "sharelink_ttl", "share_ttl",
                            "encryption", "backup"}) {
        none[key] = nullptr;
    }
    // Works on a copy of "none", so exactly the given keys are present and the shared object stays
    // unchanged for the other cases.
    const auto over = [&none](JSONObject values) {
        JSONObject answer = none;
        answer.update(values);
        return answer;
    };
    const std::vector<Case> cases = {
        {"the emulator's own answer", JSONObject::object(), AppType::korvana,
         [](const Features& f) {
             ASSERT_TRUE(f.sharing && f.encryption);
             // The emulator offers 10 downloads and a time-to-live of 0. Both differ from the -1
             // used when a key is missing, so a lost value would be noticed here.
             EXPECT_EQ(f.sharing->maxDownloads, 10);
             EXPECT_EQ(f.sharing->ttl.file, 0.0);
             EXPECT_EQ(f.sharing->ttl.directory, 0.0);
             EXPECT_TRUE(f.sharing->enabled.file && f.sharing->editable.file);
             EXPECT_TRUE(f.sharing->passwordProtected.file && f.sharing->passwordProtected.directory);
             // Not in the requested field list: the server leaves them out.
             EXPECT_FALSE(f.sharing->enabled.directory || f.sharing->editable.directory);
             EXPECT_FALSE(f.sharing->isPremium || f.encryption->enabled);
             EXPECT_FALSE(f.backup);
         }},
        {"every key missing", none, AppType::korvana,
         [](const Features& f) {
             ASSERT_TRUE(f.sharing && f.encryption);
             // A missing number becomes -1 and a missing switch becomes off. The sharing and
             // encryption parts are still present, whereas backup is absent altogether.
             EXPECT_EQ(f.sharing->maxDownloads, -1);
             EXPECT_EQ(f.sharing->ttl.file, -1.0);
             EXPECT_EQ(f.sharing->ttl.directory, -1.0);
             EXPECT_FALSE(f.sharing->enabled.file || f.sharing->enabled.directory || f.sharing->enabled.viaMail);
             EXPECT_FALSE(f.sharing->editable.file || f.sharing->passwordProtected.directory || f.sharing->isPremium);
             EXPECT_FALSE(f.encryption->enabled) << "present, and off";
             EXPECT_FALSE(f.backup);
         }},
        {"quessa shares by mail", none, AppType::quessa,
         [](const Features& f) { EXPECT_TRUE(f.sharing->enabled.viaMail); }},
        {"values, time-to-live crosswise",
         over({{"nag", "xPx"}, {"sharelink_downloads", 5}, {"share_ttl", 7}, {"sharelink_ttl", 30},
               {"sharelink_edit", true}, {"sharelink_password", true}, {"share_password", true},
               {"sharelink_enabled", true}, {"share_enabled", true}, {"encryption", true}}),
         AppType::korvana,
         [](const Features& f) {
             // An upper-case "P" inside "xPx" is enough for premium; the last case shows that "pp"
             // is not.
             EXPECT_TRUE(f.sharing->isPremium);
             EXPECT_EQ(f.sharing->maxDownloads, 5);
             // The names cross over: "share_ttl" with 7 sets the value for files and
             // "sharelink_ttl" with 30 the one for directories. Two different numbers make a swap
             // visible.
             EXPECT_EQ(f.sharing->ttl.file, 7.0);
             EXPECT_EQ(f.sharing->ttl.directory, 30.0);
             EXPECT_TRUE(f.sharing->editable.file && f.sharing->passwordProtected.file &&
                         f.sharing->passwordProtected.directory && f.sharing->enabled.file);
             // Not in the requested field list: the server leaves them out.
             EXPECT_FALSE(f.sharing->enabled.directory);
             EXPECT_TRUE(f.encryption->enabled);
         }},
        {"values of the wrong type",
         over({{"nag", 80}, {"sharelink_downloads", "5"}, {"share_ttl", "7"}, {"sharelink_enabled", 1},
               {"encryption", "yes"}}),
         AppType::korvana,
         [](const Features& f) {
             // A value of the wrong type is treated like a missing one and not converted: the text
             // "5" gives -1 and not 5, and the number 1 does not count as true. The fetch as a
             // whole still succeeds.
             EXPECT_FALSE(f.sharing->isPremium);
             EXPECT_EQ(f.sharing->maxDownloads, -1);
             EXPECT_EQ(f.sharing->ttl.file, -1.0);
             EXPECT_FALSE(f.sharing->enabled.file);
             EXPECT_FALSE(f.encryption->enabled);
         }},
        {"lower-case p is not premium", over({{"nag", "pp"}}), AppType::korvana,
         [](const Features& f) { EXPECT_FALSE(f.sharing->isPremium); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setFeatures(c.answer);
        const auto features = fetch(ConnectAPIOptions{true, false}, c.appType);
        ASSERT_TRUE(features) << features.error().description();
        c.check(*features);
    }
}

/// The switching facade whose backup-token request is answered by a token the
/// emulator issues: getting one from the service needs a browser sign-in.
class BackupTokenIssuingFacade final : public KorvanaAPIFacade {
public:
    BackupTokenIssuingFacade(std::function<void()> issue, std::shared_ptr<ConnectivityManager> connectivity,
                             std::shared_ptr<APIFacade> online, std::shared_ptr<APIFacade> offline)
        : KorvanaAPIFacade(std::move(connectivity), std::move(online), std::move(offline))
        , issue_(std::move(issue))
    {
    }
    using KorvanaAPIFacade::retrieveBackupToken;
    // Stores the token first and reports success afterwards, so whoever continues from the
    // completion finds the token in place. The using-declaration above keeps the base class's
    // other overloads of this name visible, which this override would hide.
    void retrieveBackupToken(CompletionQueue completionQueue, FlagCompletion completion) override
    {
        issue_();
        deliver(completionQueue, completion, BusinessResult<bool>(true));
    }

private:
    // Supplied by the test, which can thereby count the requests as well as issue the token.
    std::function<void()> issue_;
};

// Backup information needs several things together: the service offers it, the caller asks for it,
// a backup token can be had and the application names a root folder. The test removes these one by
// one and uses the counters to see how far each fetch got.
TEST_F(FeatureFixture, BackupOnlyWhenOfferedAndAsked)
{
    server.setFeatures({{"backup", true}});
    server.setApplication({{"private_folder", "/Backups/Device"}});

    // Offered but not asked for: no further request.
    ASSERT_TRUE(fetch(ConnectAPIOptions{true, false}));
    // The root-folder request is the one that goes to "app/me", so a count of 0 shows that the
    // fetch stopped before it.
    EXPECT_EQ(server.callCount("GET", "app/me"), 0U);

    // Offered and asked for, but no backup token to be had (no sign-in with
    // a refresh token here): the features come without backup, successfully.
    const auto noToken = fetch(ConnectAPIOptions::all());
    ASSERT_TRUE(noToken) << noToken.error().description();
    EXPECT_FALSE(noToken->backup);
    EXPECT_EQ(server.callCount("GET", "app/me"), 0U);

    // With a backup token: the root folder is asked for with it.
    int tokenRequests = 0;
    // Replaces the facade for the rest of the test, so the later fetches could get a backup token
    // as well and their lack of backup has another cause.
    facade = std::make_shared<BackupTokenIssuingFacade>(
        [&] {
            ++tokenRequests;
            // Written under the backup type, apart from the user's own access token, which stays
            // as it was.
            tokens->write(server.issueToken(userId, "backup"), api::TokenType::backupAccess);
        },
        connectivity, online, offline);
    const auto asked = fetch(ConnectAPIOptions::all());
    ASSERT_TRUE(asked) << asked.error().description();
    ASSERT_TRUE(asked->backup);
    EXPECT_TRUE(asked->backup->enabled);
    EXPECT_EQ(asked->backup->rootDirectoryPath, "/Backups/Device");
    // The first such request of the test; the two earlier fetches made none.
    EXPECT_EQ(server.callCount("GET", "app/me"), 1U);

    // Not offered: no backup-token request.
    server.setFeatures({{"backup", false}});
    const auto notOffered = fetch(ConnectAPIOptions::all());
    ASSERT_TRUE(notOffered);
    EXPECT_FALSE(notOffered->backup);
    // Still the one request from the fetch before: if the service does not offer backup, the token
    // is not asked for, even with all options set.
    EXPECT_EQ(tokenRequests, 1);

    // Without a root folder (or with one that is not text): no backup, still a success.
    server.setFeatures({{"backup", true}});
    // A number in place of the path. The request itself succeeds, so this yields features without
    // backup, unlike the failed request below.
    server.setApplication({{"private_folder", 12}});
    const auto withoutFolder = fetch(ConnectAPIOptions::all());
    ASSERT_TRUE(withoutFolder);
    EXPECT_FALSE(withoutFolder->backup);

    // A failed root-folder request fails the whole fetch.
    emulator::FaultRule fault;
    fault.method = "GET";
    fault.pathPattern = "app/me";
    fault.status = 503;
    server.injectFault(fault);
    // A server error differs from a missing folder: here the fetch reports failure and does not
    // fall back to features without backup.
    EXPECT_FALSE(fetch(ConnectAPIOptions::all()));
}

// The features request is the first step of the fetch, so its failure leaves nothing to return; a
// status of 500 is reported as apiError.
TEST_F(FeatureFixture, AFailedFeaturesRequestFailsTheFetch)
{
    emulator::FaultRule fault;
    fault.method = "GET";
    fault.pathPattern = "features";
    fault.status = 500;
    server.injectFault(fault);
    const auto failed = fetch(ConnectAPIOptions::all());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), BusinessError::Kind::apiError);
}

} // namespace
} // namespace korvana::business

#include <KorvanaBusiness/DebugManager.h>
#include <KorvanaPlatform/RunLoop.h>

namespace korvana::business {
namespace {

// An auto upload that offers the internal simulation switch and merely remembers it, so the test
// can see whether the debug hook got through.
struct SimulatingAutoUpload final : InternalAutoUploadFacade {
    bool simulates = false;
    bool simulatesCloudDownloadFailure() const override { return simulates; }
    void setSimulatesCloudDownloadFailure(bool simulate) override { simulates = simulate; }
};

// The debug manager gets a function that returns a facade, not a facade, and an auto upload that
// may be null or lack the internal switch. The test checks that unsupported settings are dropped
// quietly and that token hooks act on whichever facade is current.
TEST_F(FacadeFixture, DebugHooksReachTheFacadeOfTheMoment)
{
    std::shared_ptr<APIFacade> current = facade;
    // The lambda reads the local by reference at each call, so assigning to "current" later
    // redirects a manager that already exists.
    DebugManager withoutAutoUpload([&] { return current; }, nullptr);
    withoutAutoUpload.autoUpload().setSimulateICloudDownloadFailure(true);
    EXPECT_FALSE(withoutAutoUpload.autoUpload().simulateICloudDownloadFailure()) << "dropped without an auto upload";
    // This auto upload exists but does not take up the switch, so the setting is dropped just as
    // with a null pointer and reads back as false.
    DebugManager withPlainAutoUpload([&] { return current; }, std::make_shared<AutoUploadFacade>());
    withPlainAutoUpload.autoUpload().setSimulateICloudDownloadFailure(true);
    EXPECT_FALSE(withPlainAutoUpload.autoUpload().simulateICloudDownloadFailure());
    auto autoUpload = std::make_shared<SimulatingAutoUpload>();
    DebugManager debug([&] { return current; }, autoUpload);
    debug.autoUpload().setSimulateICloudDownloadFailure(true);
    // Looks at the object itself, and the next line reads through the hook, so both directions are
    // covered.
    EXPECT_TRUE(autoUpload->simulates);
    EXPECT_TRUE(debug.autoUpload().simulateICloudDownloadFailure());

#ifndef NDEBUG
    // The token hooks are exercised only in builds without NDEBUG; the auto upload checks above
    // run in every build.
    EXPECT_EQ(debug.tokens().accessToken(), token);
    debug.tokens().setAccessToken(std::nullopt);
    EXPECT_EQ(facade->accessToken(), std::nullopt);
    // Puts the token back, so that the refresh and the deletion below start from a signed-in
    // state.
    debug.tokens().setAccessToken(token);

    std::atomic<bool> onProcessing{false};
    std::atomic<bool> refreshed{false};
    // The outcome of the refresh is ignored; only the queue on which its completion runs is of
    // interest.
    debug.tokens().refreshAuthentication([&](BusinessResult<bool>) {
        // Set before "refreshed", so once the loop below sees that flag, this value is final.
        onProcessing = KorvanaDispatchQueue::businessProcessingQueue()->isCurrent();
        refreshed = true;
    });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return refreshed.load(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(onProcessing);

    // The facade held at the time of the call is the one reset.
    current = offline;
    debug.tokens().deleteAllTokens();
    EXPECT_EQ(tokens->read(api::TokenType::korvanaAccess), std::nullopt);
#endif
}

} // namespace
} // namespace korvana::business
