/*
 * Sends creates, replacements, patches, deletes and quota reads through one shared business facade
 * and checks what reaches the emulator. A call hands its outcome to the completion of a Results
 * object, and one() gives that outcome back to the test. The tests then compare it with the file
 * content the server holds, with the number of requests it counted, or with the captured log
 * lines. Request counts are compared with a number read beforehand, since the helpers send
 * requests of their own.
 */
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/QuotaManager.h>

#include <support/BusinessTestSupport.h>
#include <support/SharedManagerFacade.h>

#include "support/EmulatorFixture.h"

#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <fstream>

namespace korvana::business {
namespace {

using testing::Results;

/// The upload calls of a manager named "Backup Upload" and the quota manager,
/// over the business facade against the emulator.
class UploadCallsTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        // The facade has to exist before the next two lines: the upload calls and the quota
        // provider are both built on it, so they share its reachability and credentials.
        facade = testing::sharedManagerFacade(reachability);
        uploads = std::make_shared<KvUploadManagerAPICommunicator>("Backup Upload", facade);
        // With 0 as the first argument even a check for 0 bytes asks the server; the "meta" count
        // in the quota test depends on that.
        quotas = std::make_shared<KvQuotaManager>(0, std::make_shared<KvQuotaManagerAPIProvider>(facade));
        queue = platform::DispatchQueue::create("UploadCallsTest");
    }

    // The defaults describe a plain new file in the user's own space: no update, and an error if
    // the name is taken. Tests of replacements or custom tokens override just those arguments.
    std::shared_ptr<const APIFileUploadInfo> fileInfo(const std::string& name, common::DataOrURL content,
                                                      bool update = false,
                                                      ItemExistBehavior onExist = ItemExistBehavior::error,
                                                      BusinessTokenScope scope = BusinessTokenScope::userSpace())
    {
        return std::make_shared<const APIFileUploadInfo>(name, name, content, std::move(scope), std::nullopt,
                                                         std::nullopt, update, onExist);
    }

    static common::DataOrURL bytes(const std::string& text)
    {
        return common::DataOrURL::fromData(common::DataOrURL::Bytes(text.begin(), text.end()));
    }

    /// Creates "/<name>" with a POST and gives its identifier.
    std::string created(const std::string& name, const std::string& content)
    {
        // A failed create is recorded with EXPECT, because ASSERT cannot be used in a function
        // that returns a value. The caller then gets an empty identifier and the test runs on. The
        // error text is only evaluated when the check fails, so error() is not called on a
        // success.
        Results<api::JSONObject> answer;
        uploads->upload(StringIdentifierOrPath::path("/"), fileInfo(name, bytes(content)), queue, nullptr,
                        answer.completion());
        const auto item = answer.one();
        EXPECT_TRUE(item.has_value()) << item.error().description();
        return item ? item->value("id", std::string()) : std::string();
    }

    // Writes the content starting at byte `offset` of an existing file and waits for the answer.
    // The result is returned unchecked, so that tests can also expect a refusal.
    BusinessResult<void> patched(const std::string& id, const std::string& content, std::uint64_t offset,
                                 BusinessTokenScope scope = BusinessTokenScope::userSpace())
    {
        Results<void> answer;
        uploads->patch(PatchFileInfo(id, api::Bytes(content.begin(), content.end()), offset, std::nullopt),
                       std::move(scope), queue, nullptr, answer.completion());
        return answer.one();
    }

    // Asks the server for the root folder's identifier, so that a PUT can name its parent by
    // identifier instead of by path. Each call is a metadata request, which matters to a test that
    // counts them.
    std::string facadeRootId()
    {
        Results<api::JSONObject> answer;
        (void)facade->metadata(APIFacadeCommonParameter{{{"path", "/"}}, queue, BusinessTokenScope::userSpace()},
                               answer.completion());
        const auto root = answer.one();
        EXPECT_TRUE(root.has_value());
        return root ? root->value("id", std::string()) : std::string();
    }

    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<KorvanaAPIFacade> facade;
    std::shared_ptr<KvUploadManagerAPICommunicator> uploads;
    std::shared_ptr<KvQuotaManager> quotas;
    std::shared_ptr<platform::DispatchQueue> queue;
};

TEST_F(UploadCallsTest, AFileIsCreatedFromItsContentPatchedAtAnOffsetAndReplaced)
{
    testing::VerboseChannel verbose(BusinessLogChannel::upload);
    // The capture has to exist before the first call, because the lines looked for below are
    // logged while the calls run.
    testing::AllLogLines log;
    const std::string content(300000, 'a');
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the upload reads it.
    std::ofstream(folder / "local.bin", std::ios::binary) << content;
    Results<api::JSONObject> posted;
    // A handle other than null means that a request was started; the test without credentials
    // expects null instead.
    EXPECT_NE(uploads->upload(StringIdentifierOrPath::path("/"),
                              fileInfo("big.bin", common::DataOrURL::fromURL(folder / "local.bin")), queue, nullptr,
                              posted.completion()),
              nullptr);
    const auto item = posted.one();
    // The check ends the test on failure, because the next line reads the identifier out of the
    // item.
    ASSERT_TRUE(item.has_value()) << item.error().description();
    const auto id = item->value("id", std::string());
    EXPECT_EQ(server.fileContent(userId, "/big.bin"), content);
    EXPECT_FALSE(log.linesContaining("\"Backup Upload\" starts upload of big.bin via POST to /").empty());

    // The offset is the first byte after the content, so the patch appends: 300000 bytes plus the
    // 4 of "tail" make 300004.
    ASSERT_TRUE(patched(id, "tail", content.size()));
    EXPECT_EQ(server.fileContent(userId, "/big.bin"), content + "tail");
    EXPECT_FALSE(log.linesContaining("\"Backup Upload\" PATCH to " + id).empty());
    // Past the end of the file: the server refuses, nothing is written.
    const auto gap = patched(id, "gap", content.size() + 100);
    // The file holds 300004 bytes and this patch starts at 300100, which would leave a hole of 96
    // bytes.
    ASSERT_FALSE(gap.has_value());
    EXPECT_EQ(server.fileContent(userId, "/big.bin"), content + "tail");

    // The replacement carries the content itself: the file never stands empty.
    Results<api::JSONObject> replaced;
    // The parent is given by identifier here, and the log line checked below names it in that
    // form, where the POST above logged the path "/".
    uploads->put(StringIdentifierOrPath::identifier(facadeRootId()),
                 fileInfo("big.bin", bytes("new"), true, ItemExistBehavior::override), queue, nullptr,
                 replaced.completion());
    ASSERT_TRUE(replaced.one().has_value());
    EXPECT_EQ(server.fileContent(userId, "/big.bin"), "new");
    EXPECT_FALSE(log.linesContaining("\"Backup Upload\" starts upload of big.bin via PUT to " + facadeRootId()).empty());

    // A PUT of a file that is not there is refused (a new file needs a POST).
    Results<api::JSONObject> missing;
    uploads->put(StringIdentifierOrPath::path("/"), fileInfo("none.bin", bytes("x"), false, ItemExistBehavior::override),
                 queue, nullptr, missing.completion());
    const auto refused = missing.one();
    ASSERT_FALSE(refused.has_value());
    // The optional is checked first because the next line dereferences it.
    ASSERT_TRUE(refused.error().apiErrorValue());
    // A missing file is reported as forbidden, not as not found. Upload packages that replace a
    // file depend on this answer to fall back to creating it.
    EXPECT_EQ(*refused.error().apiErrorValue(), api::APIError::forbidden());
    EXPECT_FALSE(server.fileContent(userId, "/none.bin"));
}

TEST_F(UploadCallsTest, DeletesSendOneRequestForAllIdentifiersAndNoneForAnEmptyList)
{
    const std::vector<ItemIdentifier> ids{ItemIdentifier{created("a", "1")}, ItemIdentifier{created("b", "2")},
                                          ItemIdentifier{created("c", "3")}};
    // Read after the three files are created and before any delete, so both checks below measure
    // only their own call.
    const auto before = server.callCount("POST", "fs/delete");
    Results<void> none;
    uploads->deleteFiles({}, BusinessTokenScope::userSpace(), none.completion());
    // An empty list still completes, and with success, so a caller waiting for the completion is
    // not left hanging.
    EXPECT_TRUE(none.one().has_value());
    EXPECT_EQ(server.callCount("POST", "fs/delete"), before);

    Results<void> three;
    uploads->deleteFiles(ids, BusinessTokenScope::userSpace(), three.completion());
    const auto deleted = three.one();
    ASSERT_TRUE(deleted.has_value()) << deleted.error().description();
    // Three identifiers raise the count by 1, not by 3: they travel in one request.
    EXPECT_EQ(server.callCount("POST", "fs/delete"), before + 1);
    for (const char* name : {"/a", "/b", "/c"}) {
        EXPECT_FALSE(server.fileContent(userId, name)) << name;
    }

    // A failing delete is logged with the manager's name.
    testing::AllLogLines log;
    // The rule is injected only now, so that the delete of the three files above is served
    // normally. From here a call to "fs/delete" is answered with status 500.
    emulator::FaultRule broken;
    broken.pathPattern = "fs/delete";
    broken.status = 500;
    server.injectFault(broken);
    Results<void> failing;
    uploads->deleteFiles({ItemIdentifier{"x"}}, BusinessTokenScope::userSpace(), failing.completion());
    EXPECT_FALSE(failing.one().has_value());
    EXPECT_FALSE(log.linesContaining("\"Backup Upload\" error deleting file(s): ").empty());
}

TEST_F(UploadCallsTest, ACustomTokenIsNeverLoggedAndWithoutCredentialsNothingIsSent)
{
    // The channel is made verbose so that the search for the token also covers the detailed upload
    // lines.
    testing::VerboseChannel verbose(BusinessLogChannel::upload);
    testing::AllLogLines log;
    // A distinctive text, so that a match in the log can only come from the token itself.
    const std::string secret = "share-token-that-must-not-be-logged";
    Results<api::JSONObject> custom;
    // Whether the server accepts the token does not matter here. Each outcome is still taken
    // before the log is searched, so that the lines written up to the answer are included.
    uploads->upload(StringIdentifierOrPath::path("/"),
                    fileInfo("c.txt", bytes("c"), false, ItemExistBehavior::error, BusinessTokenScope::customText(secret)),
                    queue, nullptr, custom.completion());
    (void)custom.one();
    (void)patched("x", "y", 0, BusinessTokenScope::customText(secret));
    Results<void> deleted;
    uploads->deleteFiles({ItemIdentifier{"x"}}, BusinessTokenScope::customText(secret), deleted.completion());
    (void)deleted.one();
    EXPECT_TRUE(log.linesContaining(secret).empty());

    // Removes the stored credentials, so the user-space calls below have no token to send.
    tokens->deleteAll();
    // Read after the upload with the custom token, whose own POST must not count against the calls
    // below.
    const auto posts = server.callCount("POST", "file");
    Results<api::JSONObject> post;
    Results<api::JSONObject> put;
    Results<void> patch;
    Results<void> remove;
    // Null is returned because no request exists that could be cancelled; the reason arrives
    // through the completion as notLoggedIn.
    EXPECT_EQ(uploads->upload(StringIdentifierOrPath::path("/"), fileInfo("n", bytes("n")), queue, nullptr,
                              post.completion()),
              nullptr);
    EXPECT_EQ(uploads->put(StringIdentifierOrPath::path("/"), fileInfo("n", bytes("n")), queue, nullptr,
                           put.completion()),
              nullptr);
    EXPECT_EQ(uploads->patch(PatchFileInfo("x", api::Bytes{1}, 0, std::nullopt), BusinessTokenScope::userSpace(),
                             queue, nullptr, patch.completion()),
              nullptr);
    uploads->deleteFiles({ItemIdentifier{"x"}}, BusinessTokenScope::userSpace(), remove.completion());
    // Told at once, on the calling thread.
    ASSERT_EQ(post.count() + put.count() + patch.count() + remove.count(), 4U);
    EXPECT_EQ(post.one().error().kind(), BusinessError::Kind::notLoggedIn);
    EXPECT_EQ(put.one().error().kind(), BusinessError::Kind::notLoggedIn);
    EXPECT_EQ(patch.one().error().kind(), BusinessError::Kind::notLoggedIn);
    EXPECT_EQ(remove.one().error().kind(), BusinessError::Kind::notLoggedIn);
    EXPECT_EQ(server.callCount("POST", "file"), posts);
}

TEST_F(UploadCallsTest, TheQuotaCheckReadsTheZoneOfTheRootsMetadata)
{
    // Each use makes a fresh Results, so one check's answer cannot be mistaken for another's.
    const auto allowed = [&](std::uint64_t size) {
        Results<void> answer;
        quotas->allowUploadByCheckingAvailableQuota(size, answer.completion());
        return answer.one();
    };
    const auto current = [&] {
        Results<Quota> answer;
        (void)quotas->currentQuota(answer.completion());
        return answer.one();
    };
    const auto metaCalls = server.callCount("GET", "meta");
    const auto userCalls = server.callCount("GET", "user/me");
    // The check wants 10485760 bytes free on top of the upload's size. For a size of 0 that is
    // exactly this quota, so it passes; one byte less, set below, is refused.
    server.setQuota(userId, 10485760);
    EXPECT_TRUE(allowed(0).has_value());
    // The three numbers are the quota, the used bytes and the free bytes. A failed read falls back
    // to an empty Quota and so shows up as a mismatch.
    EXPECT_EQ(current().value_or(Quota{}), (Quota{10485760, 0, 10485760}));
    server.setQuota(userId, 10485759);
    const auto refused = allowed(0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), BusinessError::apiError(api::APIError::insufficientStorage()));
    // Three reads happened since the baseline: two checks and one direct read, each with one
    // metadata request and nothing cached between them.
    EXPECT_EQ(server.callCount("GET", "meta"), metaCalls + 3);
    EXPECT_EQ(server.callCount("GET", "user/me"), userCalls);

    // Used bytes count; without "available" the free space is quota - used.
    server.setQuota(userId, 20000000);
    // The 1000 bytes stored here are what the next read reports as used: 20000000 - 1000 =
    // 19999000 free.
    ASSERT_FALSE(created("used.bin", std::string(1000, 'u')).empty());
    EXPECT_EQ(current().value_or(Quota{}), (Quota{20000000, 1000, 19999000}));
    server.setUserInfo(userId, {{"zone", {{"available", nullptr}}}});
    EXPECT_EQ(current().value_or(Quota{}), (Quota{20000000, 1000, 19999000}));
    // A zone that is text instead of an object reads as all zeros, not as an error. The fallback
    // of -1 keeps a failed read from passing as those zeros. With 0 bytes free, the check that
    // follows refuses even an empty upload.
    server.setUserInfo(userId, {{"zone", "none"}});
    EXPECT_EQ(current().value_or(Quota{-1, -1, -1}), (Quota{0, 0, 0}));
    EXPECT_FALSE(allowed(0).has_value());
    // A null zone, unlike one of the wrong type, counts as missing and fails the read.
    server.setUserInfo(userId, {{"zone", nullptr}});
    const auto noZone = current();
    ASSERT_FALSE(noZone.has_value());
    EXPECT_EQ(noZone.error(), BusinessError::formatError(FormatError::missingJSONValue));
    // The check hands on the error of the failed read instead of reporting a full storage.
    EXPECT_EQ(allowed(0).error(), BusinessError::formatError(FormatError::missingJSONValue));
}

} // namespace
} // namespace korvana::business
