// The operations facade against the service emulator: every operation area
// called through `KorvanaManagerProtocol` with its answer decoded, and the
// facade's own state (start-up, tokens, sign-in, background sessions).

#include "support/EmulatorFixture.h"

#include <KorvanaAPI/JSONAnswerReader.h>
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>
#include <KorvanaAPI/KorvanaClientCredentials.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaAPI/KorvanaManagerProtocol.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

using namespace korvana::api;
using namespace korvana::api::testing;
using K = APIError::Kind;

namespace {

Bytes bytes(const std::string& content)
{
    return Bytes(content.begin(), content.end());
}

// Takes fractions on purpose: values such as 1.9 let the tests see that the service receives whole
// seconds, cut off and not rounded.
Date secondsAfter1970(double seconds)
{
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

/// One file to upload, from memory.
struct FacadeTestUpload : FileUploadInfoProtocol {
    std::string fileName;
    std::string content;
    std::optional<Date> modified;

    FacadeTestUpload(std::string name, std::string body, std::optional<Date> date = std::nullopt)
        : fileName(std::move(name)), content(std::move(body)), modified(date)
    {
    }
    // The bytes come from memory and `url` gives nothing, so an upload has just one source to read
    // from.
    std::optional<Bytes> data() const override { return bytes(content); }
    std::optional<FileURL> url() const override { return std::nullopt; }
    std::optional<Date> modificationDate() const override { return modified; }
    std::optional<Date> parentModificationDate() const override { return std::nullopt; }
    std::string name() const override { return fileName; }
    // The name doubles as the identifier, so uploads running in one batch would need distinct
    // names to be told apart.
    std::string identifier() const override { return fileName; }
    std::optional<std::string> onExist() const override { return std::nullopt; }
    AccessTokenScope accessTokenScope() const override { return AccessTokenScope::userSpace(); }
};

/// One file to upload whose answer goes to `reader`.
struct FacadeTestReadUpload : FacadeTestUpload {
    // Adds nothing but the reader to the plain upload, so any difference in the outcome comes from
    // the reader being there.
    FacadeTestReadUpload(std::string name, std::string body, std::shared_ptr<JSONAnswerReader> answerReader)
        : FacadeTestUpload(std::move(name), std::move(body)), reader(std::move(answerReader))
    {
    }
    std::shared_ptr<JSONAnswerReader> answerReader() const override { return reader; }
    std::shared_ptr<JSONAnswerReader> reader;
};

/// Keeps the bodies it is given and takes them or not, as told.
class RecordingAnswerReader final : public JSONAnswerReader {
public:
    explicit RecordingAnswerReader(bool takes) : takes_(takes) {}
    bool read(std::span<const std::uint8_t> body) override
    {
        // The lock lets the answer arrive on another thread than the one on which the test calls
        // `bodies`.
        std::lock_guard guard(lock_);
        // The span only refers to the caller's memory, so the bytes are copied to outlive the
        // call.
        bodies_.emplace_back(body.begin(), body.end());
        return takes_;
    }
    // Parses the stored text anew on each call, which leaves `read` free to record the raw bytes
    // without interpreting them.
    std::vector<JSONObject> bodies() const
    {
        std::lock_guard guard(lock_);
        std::vector<JSONObject> parsed;
        for (const auto& body : bodies_) {
            parsed.push_back(JSONObject::parse(body));
        }
        return parsed;
    }

private:
    const bool takes_;
    mutable std::mutex lock_;
    std::vector<std::string> bodies_;
};

// Names its target by path and carries a modification time with a fraction; the variant below
// names it by id and carries no time, so the two cover both forms of the call.
struct FacadeTestPatchByPath : PatchFileWithPathProtocol {
    FacadeTestPatchByPath(std::string path, std::string body, std::uint64_t offset)
        : target(std::move(path)), content(std::move(body)), at(offset)
    {
    }
    std::string target;
    std::string content;
    std::uint64_t at;
    std::string path() const override { return target; }
    std::optional<Bytes> fileData() const override { return bytes(content); }
    std::optional<FileURL> fileURL() const override { return std::nullopt; }
    std::uint64_t offset() const override { return at; }
    std::optional<Date> modificationDate() const override { return secondsAfter1970(1000.9); }
};

// Has no file URL or part to offer, so the bytes in memory are what is sent.
struct FacadeTestPatchById : PatchFileInfoProtocol {
    FacadeTestPatchById(std::string pid, std::string body, std::uint64_t offset)
        : id(std::move(pid)), content(std::move(body)), at(offset)
    {
    }
    std::string id;
    std::string content;
    std::uint64_t at;
    std::string pathId() const override { return id; }
    std::optional<Bytes> fileData() const override { return bytes(content); }
    std::uint64_t offset() const override { return at; }
    std::optional<Date> modificationDate() const override { return std::nullopt; }
};

/// A PATCH whose bytes are a part of a local file, read while it is sent.
struct FacadeTestPatchFromFile : PatchFileInfoProtocol {
    FacadeTestPatchFromFile(std::string pid, FilePart filePart)
        : id(std::move(pid)), part(std::move(filePart))
    {
    }
    std::string id;
    FilePart part;
    std::string pathId() const override { return id; }
    // No bytes in memory, so the sender has to turn to `filePart`.
    std::optional<Bytes> fileData() const override { return std::nullopt; }
    std::optional<FilePart> filePart() const override { return part; }
    // The part's offset serves twice: it is where reading starts in the local file and where the
    // bytes land in the remote one.
    std::uint64_t offset() const override { return part.offset; }
    std::optional<Date> modificationDate() const override { return std::nullopt; }
};

class KorvanaManagerFacade : public EmulatorFixture {
protected:
    // The manager is one object for the whole process, so an external configuration or a waiting
    // sign-in block would carry over into the next test. The block also refers to local variables
    // of the test that set it, which are gone by then. Both are cleared before the base fixture
    // takes down its own part.
    void TearDown() override
    {
        KorvanaManager::shared().setExternalIDMConfig(nullptr);
        KorvanaManager::shared().setDidLoginBlock(nullptr);
        EmulatorFixture::TearDown();
    }

    /// The emulator's OAuth2 server as the service's, with the built-in client.
    std::shared_ptr<KorvanaConfig> emulatorConfig()
    {
        // All four sign-in addresses hang off the emulator's OAuth base, so sign-in traffic shows
        // up in `server.callCount`. Only the authorize address carries parameters, as it is the
        // one opened in a browser.
        const auto oauth = server.oauthBaseURL();
        auto params = std::make_shared<KorvanaAuthenticationURLParams>("code", "user", "http://127.0.0.1/callback");
        auto credentials = KorvanaClientCredentials::builtIn();
        return std::make_shared<KorvanaConfig>(
            credentials.clientId, credentials.clientSecret, std::nullopt, server.baseURL(),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/authorize", params),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/token"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/tokeninfo"),
            std::make_shared<KorvanaAuthenticationEndPoint>(oauth + "/revoke"));
    }

    /// Uploads through the facade (POST) into `dir` and returns the new item.
    JSONObject upload(const std::string& name, const std::string& content, const std::string& dir = "/")
    {
        Results<JSONObject> done;
        // The upload object is a temporary that ends with this statement, while the answer is
        // awaited in the next one. The call therefore has to take what it needs before it returns.
        api.uploadFileOnPath(dir, FacadeTestUpload(name, content), nullptr, done.completion());
        auto item = done.one();
        EXPECT_TRUE(item) << item.error().description();
        // A failed upload is recorded as a test failure and yields an empty object, so the caller
        // is not handed an error to dereference.
        return item ? *item : JSONObject::object();
    }

    // Works like `upload`: waits for the answer, records a failure and falls back to an empty
    // object.
    JSONObject makeDirectory(const std::string& path)
    {
        Results<JSONObject> done;
        api.createDirectory({{"path", path}}, AccessTokenScope::userSpace(), done.completion());
        auto item = done.one();
        EXPECT_TRUE(item) << item.error().description();
        return item ? *item : JSONObject::object();
    }

    /// Everything below the root, by name.
    std::vector<std::string> rootNames()
    {
        Results<JSONObject> listed;
        api.directoriesInformation({{"path", "/"}}, AccessTokenScope::userSpace(), listed.completion());
        auto root = listed.one();
        std::vector<std::string> names;
        if (root) {
            for (const auto& member : (*root)["members"]) {
                names.push_back(member["name"].get<std::string>());
            }
        }
        // Sorted, so a comparison does not depend on the order in which the server lists the
        // members.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Typed as the protocol, so calls through it exercise the interface that clients see.
    // Operations used through `KorvanaManager::shared()` in the tests, such as setting a
    // configuration, act on the same object.
    KorvanaManagerProtocol& api = KorvanaManager::shared();
};

} // namespace

TEST_F(KorvanaManagerFacade, SetupHappensOnceAndValidationNeedsASignInFlow)
{
    // Another test of this process may have set the facade up already; the
    // second call is refused either way and keeps the first configuration.
    auto config = makeConfig(server.baseURL());
    (void)api.setup(config, false, nullptr);
    ASSERT_TRUE(api.isInitialized());
    // The address differs from the first one on purpose: if the refused call had still stored its
    // configuration, the address check further down would find it.
    auto again = api.setup(makeConfig("https://elsewhere.example.com"), true, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), K::sanity);
    EXPECT_EQ(again.error().text(),
              "KorvanaManager already initialized. KorvanaManager should only be initialized once.");
    EXPECT_NE(KorvanaManager::shared().korvanaConfig()->apiBaseURL(), "https://elsewhere.example.com");


    // The token check of the active flow, at the emulator's OAuth2 server.
    KorvanaManager::shared().setKorvanaConfig(emulatorConfig());
    Results<bool> validated;
    api.validateAuthentication(validated.completion());
    auto valid = validated.one();
    ASSERT_TRUE(valid) << valid.error().description();
    EXPECT_TRUE(*valid);
    // Exactly one request shows that the answer came from the server and was not derived from the
    // stored token alone.
    EXPECT_EQ(server.callCount("POST", "oauth2/tokeninfo"), 1U);

    // Nothing to renew with: no refresh grant, no backup token.
    Results<bool> refreshed;
    api.refreshAuthentication(refreshed.completion());
    auto renewal = refreshed.one();
    // Both a reported error and a plain false count as not renewed; only a success holding true
    // would be wrong here.
    EXPECT_FALSE(renewal.has_value() && *renewal);
    Results<bool> backup;
    api.retrieveBackupToken(backup.completion());
    EXPECT_FALSE(backup.one().has_value());
    // With nothing to renew, neither call may reach the token address, so the count stays at zero
    // after both of them.
    EXPECT_EQ(server.callCount("POST", "oauth2/token"), 0U);
    EXPECT_FALSE(tokens->read(TokenType::backupAccess));
}

TEST_F(KorvanaManagerFacade, TokensFollowTheActiveSignInFlow)
{
    // Starts from an empty store, so that each token found later was put there by a step of this
    // test.
    tokens->deleteAll();
    EXPECT_FALSE(api.isUserLoggedIn());
    EXPECT_FALSE(api.canAuthenticate());

    // The service's own flow: both tokens stored, refresh token as korvanaRefresh.
    api.resetAccessTokens("access-1", "refresh-1");
    EXPECT_TRUE(api.userIsLoggedIn());
    EXPECT_EQ(api.accessToken(), "access-1");
    EXPECT_EQ(api.refreshToken(), "refresh-1");
    EXPECT_EQ(tokens->read(TokenType::korvanaRefresh), "refresh-1");
    EXPECT_TRUE(api.canRefreshAuthentication());
    // The header carries the Base64 form of the token and not the token itself: access-1 is sent
    // as "Bearer YWNjZXNzLTE=".
    EXPECT_EQ(api.bearerAccessToken(AccessTokenScope::userSpace()), "Bearer " + base64Encode("access-1"));

    // One token missing: every token is forgotten instead.
    tokens->write("backup-1", TokenType::backupAccess);
    // The new access token is dropped as well: access-2 is not stored, and the older access-1 does
    // not survive either.
    api.resetAccessTokens("access-2", std::nullopt);
    EXPECT_FALSE(api.accessToken());
    EXPECT_FALSE(tokens->read(TokenType::backupAccess));

    // External sign-in tokens are refused while the service's flow is active...
    api.resetExternalAccessTokens("ext-access", "ext-id", "ext-refresh", "access-3");
    // The access token is still absent from the reset above, so finding none here means that
    // access-3 was not stored.
    EXPECT_FALSE(api.accessToken());
    // ...and stored while the external flow is active, whose refresh token is
    // the identity provider's; writing the service's tokens now resets.
    KorvanaManager::shared().setExternalIDMConfig(makeConfig(server.baseURL()));
    api.resetExternalAccessTokens("ext-access", "ext-id", "ext-refresh", "access-3");
    EXPECT_EQ(tokens->read(TokenType::externalIdmAccess), "ext-access");
    EXPECT_EQ(tokens->read(TokenType::externalIdmTokenId), "ext-id");
    EXPECT_EQ(api.refreshToken(), "ext-refresh");
    EXPECT_EQ(api.accessToken(), "access-3");
    // The setter follows the active flow just as the getter does, so clearing the refresh token
    // here empties the identity provider's entry.
    api.setRefreshToken(std::nullopt);
    EXPECT_FALSE(tokens->read(TokenType::externalIdmRefresh));
    // Both tokens are given, so in the service's own flow this would store them. With the external
    // flow active it clears the store, and neither token is kept.
    api.resetAccessTokens("access-4", "refresh-4");
    EXPECT_FALSE(api.accessToken());
    EXPECT_FALSE(tokens->read(TokenType::korvanaRefresh));

    // Unlike the paired reset, setting the access token by itself writes to the service's entry
    // even while the external flow is active.
    api.setAccessToken("access-5");
    EXPECT_EQ(tokens->read(TokenType::korvanaAccess), "access-5");
    // Passing no value removes the entry. With the refresh tokens already gone, nothing is left to
    // authenticate with.
    api.setAccessToken(std::nullopt);
    EXPECT_FALSE(api.canAuthenticate());
}

TEST_F(KorvanaManagerFacade, SignInOutcomeReachesItsBlockOnceAndLogoutForgetsEveryToken)
{
    int told = 0;
    std::optional<APIError> error;
    // The block expects a failure that was not cancelled each time it runs, so a success reaching
    // it would fail the test by itself. It captures local variables by reference and must not be
    // kept beyond this test.
    auto block = [&](bool success, std::optional<APIError> reported, bool cancelled) {
        ++told;
        EXPECT_FALSE(success);
        EXPECT_FALSE(cancelled);
        error = std::move(reported);
    };

    // Without an authorize address the sign-in cannot start and says so at once.
    KorvanaManager::shared().setKorvanaConfig(makeConfig(server.baseURL(), "", false));
    EXPECT_EQ(api.loginViewController(nullptr, false, false, block), nullptr);
    // The count is read straight after the call without waiting, so the failure has to be reported
    // before `loginViewController` returns.
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), K::unfulfilledRequirement);
    // A sign-in that could not start must not leave its block behind, or the next outcome would be
    // delivered to it.
    EXPECT_FALSE(KorvanaManager::shared().hasDidLoginBlock());

    // With one, the sign-in is ready to open the browser and its block waits;
    // the first outcome takes the block, a later report reaches nobody.
    KorvanaManager::shared().setKorvanaConfig(emulatorConfig());
    auto controller = api.loginViewController(nullptr, false, false, block);
    ASSERT_NE(controller, nullptr);
    EXPECT_TRUE(KorvanaManager::shared().hasDidLoginBlock());
    // The result tells whether a block was there to take the outcome. The first report finds one
    // and removes it; the second finds none, and had it reached the block, its success flag would
    // have tripped the check inside.
    EXPECT_TRUE(KorvanaManager::shared().reportLogin(false, std::nullopt, false));
    EXPECT_FALSE(KorvanaManager::shared().reportLogin(true, std::nullopt, false));
    // Two in total: one from the sign-in that could not start and one from the first report.
    EXPECT_EQ(told, 2);
    EXPECT_FALSE(KorvanaManager::shared().hasDidLoginBlock());

    // Logout forgets the backup token, then revokes: without a refresh token
    // nothing is sent and every token is forgotten.
    tokens->write("backup", TokenType::backupAccess);
    Results<void> loggedOut;
    api.logout(loggedOut.completion());
    EXPECT_TRUE(loggedOut.one());
    EXPECT_FALSE(tokens->read(TokenType::backupAccess));
    EXPECT_FALSE(api.isUserLoggedIn());
    EXPECT_EQ(server.callCount("POST", "oauth2/revoke"), 0U);
}

TEST_F(KorvanaManagerFacade, BackgroundSessionsBehaveAsSwitchedOff)
{
    bool handled = false;
    api.handleEventsForBackgroundSession("com.example.korvana.upload", [&] { handled = true; });
    EXPECT_TRUE(handled);
    // Optional, so that a callback that was not called (no value) can be told from one that was
    // given an empty list (0). It is read right after the call, so the callback has to run at
    // once.
    std::optional<std::size_t> uploads;
    api.fetchBackgroundUploads([&](std::vector<std::shared_ptr<APICancelable>> list) { uploads = list.size(); });
    EXPECT_EQ(uploads, 0U);
    api.cancelBackgroundSessionTasks();
    EXPECT_FALSE(api.backgroundSessionDelegate());
}

TEST_F(KorvanaManagerFacade, AccountAreasDecodeTheirAnswers)
{
    // The application document is set on the server first, so the value checked below must have
    // travelled through the request and the decoding.
    server.setApplication({{"backup", {{"enabled", true}}}});

    Results<JSONObject> application;
    // The parameter has a null value, and the call has to succeed all the same.
    api.applicationInfo({{"fields", nullptr}}, AccessTokenScope::userSpace(), application.completion());
    auto app = application.one();
    ASSERT_TRUE(app) << app.error().description();
    EXPECT_EQ((*app)["backup"]["enabled"], true);

    Results<JSONObject> features;
    api.featuresInfo(JSONObject::object(), features.completion());
    auto sharing = features.one();
    ASSERT_TRUE(sharing) << sharing.error().description();
    EXPECT_TRUE(sharing->contains("sharelink_password"));

    Results<JSONObject> user;
    api.fetchUserInformation(std::nullopt, user.completion());
    auto first = user.one();
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_EQ((*first)["id"], userId);

    Results<JSONObject> me;
    // Naming the fields narrows the answer: the e-mail is there, while the zone, which was not
    // asked for, is missing.
    api.fetchMyUserInformation(JSONObject{{"fields", "id,email"}}, me.completion());
    auto mine = me.one();
    ASSERT_TRUE(mine) << mine.error().description();
    EXPECT_EQ((*mine)["email"], "alice@korvana.test");
    EXPECT_FALSE(mine->contains("zone"));

    Results<JSONObjectList> zone;
    EXPECT_NE(api.fetchZoneInformation(JSONObject::object(), zone.completion()), nullptr);
    auto zones = zone.one();
    ASSERT_TRUE(zones) << zones.error().description();
    // Zone answers are decoded as a list even for a single zone, so the values are read from its
    // first element.
    ASSERT_EQ(zones->size(), 1U);
    // Ten times 1024 cubed is 10737418240, which does not fit in 32 bits; the ULL suffix makes the
    // product 64 bits wide.
    EXPECT_EQ((*zones)[0]["quota"], 10ULL * 1024 * 1024 * 1024);

    Results<JSONObjectList> changed;
    api.putZoneInformation({{"quota", 5000}}, changed.completion());
    auto newZone = changed.one();
    ASSERT_TRUE(newZone) << newZone.error().description();
    EXPECT_EQ((*newZone)[0]["quota"], 5000);
}

TEST_F(KorvanaManagerFacade, DirectoriesArePagedCreatedMovedCopiedRenamedAndDeleted)
{
    makeDirectory("/docs");
    makeDirectory("/archive");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        // Each file holds its own name as content, so its bytes still identify it after the
        // directories have been copied, renamed and moved.
        upload(name, name, "/docs");
    }

    // Paging: "limit" is "offset,amount"; "nmembers" counts them all.
    Results<JSONObject> page;
    // Of a.txt, b.txt and c.txt, "1,2" skips one and returns two, so the page starts at b.txt
    // while the total stays 3.
    auto handle = api.directoriesInformation({{"path", "/docs"}, {"limit", "1,2"}}, AccessTokenScope::userSpace(),
                                             page.completion());
    EXPECT_NE(handle, nullptr);
    auto listed = page.one();
    ASSERT_TRUE(listed) << listed.error().description();
    EXPECT_EQ((*listed)["nmembers"], 3);
    ASSERT_EQ((*listed)["members"].size(), 2U);
    EXPECT_EQ((*listed)["members"][0]["name"], "b.txt");

    Results<JSONObject> home;
    api.homeDirectoryInformation(std::nullopt, home.completion());
    auto root = home.one();
    ASSERT_TRUE(root) << root.error().description();
    EXPECT_EQ((*root)["path"], "/");

    Results<JSONObject> copied;
    // The source is placed inside the destination under its own name, which gives /archive/docs,
    // the path the renaming below relies on.
    api.copyDirectory({{"src", "/docs"}, {"dst", "/archive"}}, AccessTokenScope::userSpace(), copied.completion());
    ASSERT_TRUE(copied.one());
    Results<JSONObject> renamed;
    EXPECT_NE(api.renameDirectory({{"path", "/archive/docs"}, {"name", "old docs"}}, AccessTokenScope::userSpace(),
                                  renamed.completion()),
              nullptr);
    auto renamedItem = renamed.one();
    ASSERT_TRUE(renamedItem) << renamedItem.error().description();
    // Paths in answers are percent-encoded, so the space comes back as %20. The emulator's
    // `fileContent` below takes the plain form of the same path.
    EXPECT_EQ((*renamedItem)["path"], "/archive/old%20docs");
    Results<JSONObject> moved;
    // /docs still exists, since it was copied and not moved, so /archive now goes inside it. The
    // copied c.txt ends up at /docs/archive/old docs/c.txt.
    api.moveDirectory({{"src", "/archive"}, {"dst", "/docs"}}, AccessTokenScope::userSpace(), moved.completion());
    ASSERT_TRUE(moved.one());
    EXPECT_EQ(server.fileContent(userId, "/docs/archive/old docs/c.txt"), "c.txt");

    Results<EmptyResult> deleted;
    // After the move everything lives below /docs, so this one deletion has to leave the root
    // empty.
    api.deleteDirectory({{"path", "/docs"}}, AccessTokenScope::userSpace(), deleted.completion());
    ASSERT_TRUE(deleted.one());
    EXPECT_TRUE(rootNames().empty());

    // A directory that is not there: the server's error, decoded.
    Results<EmptyResult> again;
    // The same call as before; the directory being gone is the only difference, so the error comes
    // from that.
    api.deleteDirectory({{"path", "/docs"}}, AccessTokenScope::userSpace(), again.completion());
    auto missing = again.one();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), K::notFound);
}

TEST_F(KorvanaManagerFacade, FileOperationsRoundTrip)
{
    // Uploads: POST with the file's own time, then a PUT replacing it.
    Results<JSONObject> posted;
    api.uploadFileOnPath("/", FacadeTestUpload("notes.txt", "0123456789", secondsAfter1970(1.9)), nullptr,
                         posted.completion());
    auto item = posted.one();
    ASSERT_TRUE(item) << item.error().description();
    EXPECT_EQ((*item)["mtime"], 1);
    // The id is kept for the rest of the test: it goes on naming the file after it has been
    // replaced, patched, renamed and moved.
    const std::string id = (*item)["id"];

    Results<JSONObject> put;
    // The same name in the same parent directory replaces the content. The new bytes are letters,
    // so the patches that follow are easy to spot among them.
    api.putFileOnPathId((*item)["parent_id"], FacadeTestUpload("notes.txt", "abcdefghij", secondsAfter1970(500)),
                        nullptr, put.completion());
    auto replaced = put.one();
    ASSERT_TRUE(replaced) << replaced.error().description();
    EXPECT_EQ((*replaced)["mtime"], 500);

    // Ranged patches by path (with a time) and by id (offset 0).
    Results<EmptyResult> byPath;
    // Traced from abcdefghij: XY at offset 4 replaces e and f and gives abcdXYghij. The length
    // stays 10, as a patch overwrites and does not insert.
    api.patchFile(FacadeTestPatchByPath("/notes.txt", "XY", 4), AccessTokenScope::userSpace(), nullptr,
                  byPath.completion());
    ASSERT_TRUE(byPath.one());
    Results<EmptyResult> byId;
    // Z at offset 0 replaces the a and gives ZbcdXYghij. Zero is an ordinary position here and
    // must not be taken for a missing offset.
    api.patchFile(FacadeTestPatchById(id, "Z", 0), AccessTokenScope::userSpace(), nullptr, byId.completion());
    ASSERT_TRUE(byId.one());
    EXPECT_EQ(server.fileContent(userId, "/notes.txt"), "ZbcdXYghij");

    // A patch sent from a part of a local file: those bytes land at the
    // part's offset; a part reaching past the file's end is refused unsent.
    const auto local = folder / "local.bin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the patch reads the file.
    std::ofstream(local, std::ios::binary) << "0123456789";
    Results<EmptyResult> fromFile;
    // Three bytes from offset 6 are 678, and they replace ghi at the same offset: ZbcdXYghij
    // becomes ZbcdXY678j.
    api.patchFile(FacadeTestPatchFromFile(id, FilePart{local, 6, 3}), AccessTokenScope::userSpace(), nullptr,
                  fromFile.completion());
    auto sentFromFile = fromFile.one();
    ASSERT_TRUE(sentFromFile) << sentFromFile.error().description();
    EXPECT_EQ(server.fileContent(userId, "/notes.txt"), "ZbcdXY678j");
    Results<EmptyResult> pastEnd;
    // The part would end at 8 + 3 = 11, but the file has 10 bytes. Sending the two bytes that
    // exist would change the remote content, so the check below expects it untouched.
    api.patchFile(FacadeTestPatchFromFile(id, FilePart{local, 8, 3}), AccessTokenScope::userSpace(), nullptr,
                  pastEnd.completion());
    EXPECT_FALSE(pastEnd.one());
    EXPECT_EQ(server.fileContent(userId, "/notes.txt"), "ZbcdXY678j");

    // Downloads into memory (with a range header and progress) and into a file.
    Results<Bytes> ranged;
    bool progressed = false;
    // Both ends of the range count, so 4-5 asks for two bytes, the X and Y written by the first
    // patch.
    api.downloadFile({{"pid", id}}, HeaderFields{{"Range", "bytes=4-5"}}, AccessTokenScope::userSpace(),
                     [&](const korvana::platform::HttpProgress&) { progressed = true; }, ranged.completion());
    auto part = ranged.one();
    ASSERT_TRUE(part) << part.error().description();
    EXPECT_EQ(text(*part), "XY");
    Results<FileURL> saved;
    const auto destination = folder / "notes.txt";
    // The second parameter has a null value and must not disturb the download. The call reports
    // the location of the saved file and not its bytes.
    api.downloadFileInURL(destination, {{"path", "/notes.txt"}, {"ignored", nullptr}}, AccessTokenScope::userSpace(),
                          nullptr, saved.completion());
    auto savedPath = saved.one();
    ASSERT_TRUE(savedPath) << savedPath.error().description();
    EXPECT_EQ(readFile(*savedPath), "ZbcdXY678j");

    // The file calls, each with its answer decoded.
    Results<JSONObject> hash;
    api.fileHash({{"pid", id}}, AccessTokenScope::userSpace(), hash.completion());
    auto hashed = hash.one();
    ASSERT_TRUE(hashed) << hashed.error().description();
    EXPECT_EQ((*hashed)["chash"].get<std::string>().size(), 40U);

    Results<JSONObject> url;
    api.fileURL({{"pid", id}}, AccessTokenScope::userSpace(), url.completion());
    auto address = url.one();
    ASSERT_TRUE(address) << address.error().description();
    EXPECT_NE((*address)["url"].get<std::string>().find("/__emulator/public/"), std::string::npos);

    // The file is text: the service makes no thumbnail of it, and says so.
    Results<Bytes> thumbnail;
    api.fileThumbnail({{"pid", id}}, AccessTokenScope::userSpace(), nullptr, thumbnail.completion());
    auto png = thumbnail.one();
    ASSERT_FALSE(png);
    EXPECT_NE(png.error().description().find("Unsupported Media Type"), std::string::npos) << png.error().description();

    Results<JSONObject> rotated;
    api.rotateImageFile({{"pid", id}, {"degrees", 90}}, AccessTokenScope::userSpace(), rotated.completion());
    ASSERT_TRUE(rotated.one());
    Results<JSONObject> badRotation;
    // Differs from the accepted call only in the angle, so the refusal is about the 45 degrees and
    // not about the file.
    api.rotateImageFile({{"pid", id}, {"degrees", 45}}, AccessTokenScope::userSpace(), badRotation.completion());
    EXPECT_EQ(badRotation.one().error().kind(), K::badRequest);

    Results<JSONObject> copied;
    // The copy goes into the directory that already holds notes.txt, so "autoname" has to find a
    // free name. That is "notes (1).txt", which the answer gives percent-encoded.
    api.copyFile({{"src_id", id}, {"dst", "/"}, {"on_exist", "autoname"}}, AccessTokenScope::userSpace(),
                 copied.completion());
    auto copy = copied.one();
    ASSERT_TRUE(copy) << copy.error().description();
    EXPECT_EQ((*copy)["name"], "notes%20%281%29.txt");

    Results<JSONObject> renamed;
    api.renameFile({{"pid", id}, {"name", "renamed.txt"}}, AccessTokenScope::userSpace(), renamed.completion());
    ASSERT_TRUE(renamed.one());
    makeDirectory("/dir");
    Results<JSONObject> moved;
    // The file was renamed and its id kept, so it is moved by id and arrives under the new name.
    api.moveFile({{"src_id", id}, {"dst", "/dir"}}, AccessTokenScope::userSpace(), moved.completion());
    auto movedItem = moved.one();
    ASSERT_TRUE(movedItem) << movedItem.error().description();
    EXPECT_EQ((*movedItem)["path"], "/dir/renamed.txt");

    Results<JSONObject> truncated;
    // Cuts the file to 3 bytes and sets its time in the same call; the answer has to show both
    // changes.
    api.truncateFile(TruncateFile::pid(id, std::nullopt, 3, secondsAfter1970(77)), AccessTokenScope::userSpace(),
                     truncated.completion());
    auto shorter = truncated.one();
    ASSERT_TRUE(shorter) << shorter.error().description();
    EXPECT_EQ((*shorter)["size"], 3);
    EXPECT_EQ((*shorter)["mtime"], 77);

    // Inflating what is no archive: the server's refusal, decoded.
    Results<JSONObject> inflated;
    api.inflateArchive({{"pid", id}, {"dst", "/dir"}}, AccessTokenScope::userSpace(), inflated.completion());
    EXPECT_EQ(inflated.one().error().kind(), K::unsupportedMediaType);

    Results<JSONObject> meta;
    EXPECT_NE(api.metadata({{"pid", id}}, AccessTokenScope::userSpace(), meta.completion()), nullptr);
    auto metadata = meta.one();
    ASSERT_TRUE(metadata) << metadata.error().description();
    EXPECT_EQ((*metadata)["name"], "renamed.txt");
    Results<EmptyResult> touched;
    // Addresses the file by path where the calls before used its id. The fraction is dropped
    // again: 1234.7 is stored as 1234.
    api.patchMetadata(PatchMetadata::path("/dir/renamed.txt", secondsAfter1970(1234.7)), AccessTokenScope::userSpace(),
                      touched.completion());
    ASSERT_TRUE(touched.one());
    Results<JSONObject> metaAgain;
    api.metadata({{"path", "/dir/renamed.txt"}}, AccessTokenScope::userSpace(), metaAgain.completion());
    EXPECT_EQ((*metaAgain.one())["mtime"], 1234);

    Results<EmptyResult> deleted;
    api.deleteFile(JSONObject{{"pid", id}}, AccessTokenScope::userSpace(), deleted.completion());
    ASSERT_TRUE(deleted.one());
    // Looks under the path the file was moved to, since its first location has been empty since
    // the renaming and would prove nothing.
    EXPECT_FALSE(server.fileContent(userId, "/dir/renamed.txt"));
}

TEST_F(KorvanaManagerFacade, FilesystemBatchesReportWhatFailedBesideWhatWasDone)
{
    const std::string first = upload("one.txt", "1")["id"];
    const std::string second = upload("two.txt", "2")["id"];
    const std::string folderId = makeDirectory("/target")["id"];

    // One unknown id among two good ones: the server copies the two and lists
    // the third under "failure", which the request layer reports as the
    // failure `multiple` holding one error per item that failed.
    Results<JSONObject> copied;
    // The unknown id stands in the middle, so the second good file is copied only if the batch
    // goes on after a failure.
    api.copySystemFiles({{"src_id", {first, "no-such-id", second}}, {"dst_id", folderId}},
                        AccessTokenScope::userSpace(), copied.completion());
    auto copy = copied.one();
    ASSERT_FALSE(copy);
    ASSERT_EQ(copy.error().kind(), K::multiple);
    // The overall result is a failure, yet it holds one error for the one bad id. The copies that
    // worked have to be looked up on the server, as is done below.
    ASSERT_EQ(copy.error().errors().size(), 1U);
    EXPECT_EQ(copy.error().errors()[0].kind(), K::notFound);
    EXPECT_EQ(server.fileContent(userId, "/target/one.txt"), "1");
    EXPECT_EQ(server.fileContent(userId, "/target/two.txt"), "2");

    Results<JSONObject> moved;
    // /target already holds one.txt from the copy above, so the moved file meets an item of the
    // same name, and "autoname" lets it through under another one.
    api.moveSystemFiles({{"src_id", {first}}, {"dst", "/target/"}, {"on_exist", "autoname"}},
                        AccessTokenScope::userSpace(), moved.completion());
    auto move = moved.one();
    ASSERT_TRUE(move) << move.error().description();
    EXPECT_EQ((*move)["done"].size(), 1U);
    EXPECT_FALSE(move->contains("failure"));

    Results<JSONObject> deleted;
    // These two entries are all that is left in the root: two.txt was copied and not moved, and
    // one.txt has gone into /target. The directory is not empty, hence the recursive flag.
    api.deleteSystemFiles({{"path", {"/two.txt", "/target"}}, {"recursive", "true"}}, AccessTokenScope::userSpace(),
                          deleted.completion());
    auto removed = deleted.one();
    ASSERT_TRUE(removed) << removed.error().description();
    EXPECT_EQ((*removed)["done"].size(), 2U);
    EXPECT_TRUE(rootNames().empty());
}

TEST_F(KorvanaManagerFacade, SearchFindsByPartOfTheName)
{
    upload("Holiday-1.jpg", "x");
    upload("holiday-2.jpg", "y");
    upload("work.txt", "z");
    Results<JSONObject> found;
    // The pattern is in capitals while the names are written Holiday and holiday, so both hits
    // depend on case being ignored; work.txt is there to show that the pattern filters.
    EXPECT_NE(api.search({{"pattern", "HOLIDAY"}}, AccessTokenScope::userSpace(), found.completion()),
              nullptr);
    auto hits = found.one();
    ASSERT_TRUE(hits) << hits.error().description();
    EXPECT_EQ((*hits)["result"].size(), 2U);
}

TEST_F(KorvanaManagerFacade, ShareLinksWithPasswordExpiryAndLimitsAreOpenedWithTheirToken)
{
    const std::string fileId = upload("photo.jpg", "picture bytes")["id"];

    Results<JSONObject> created;
    // The limit starts at 1 and is raised to 2 below, which lets the test tell a stored change
    // from the value given at creation.
    api.createShareLink({{"pid", fileId}, {"password", "secret"}, {"ttl", 3600}, {"maxcount", 1}},
                        created.completion());
    auto link = created.one();
    ASSERT_TRUE(link) << link.error().description();
    EXPECT_EQ((*link)["has_password"], true);
    EXPECT_EQ((*link)["maxcount"], 1);
    EXPECT_EQ((*link)["ttl"], 3600);
    const std::string linkId = (*link)["id"];

    Results<JSONObjectList> links;
    api.shareLinks(JSONObject::object(), links.completion());
    ASSERT_EQ(links.one()->size(), 1U);
    Results<JSONObject> changed;
    api.modifyShareLink({{"id", linkId}, {"maxcount", 2}}, changed.completion());
    EXPECT_EQ((*changed.one())["maxcount"], 2);
    Results<JSONObject> read;
    api.shareLink({{"id", linkId}}, read.completion());
    // Nothing has been downloaded through the link so far, so the remaining count equals the new
    // limit of 2.
    EXPECT_EQ((*read.one())["remaining"], 2);

    // A share token: refused without the password, issued with it.
    Results<JSONObject> refused;
    // The same link id is sent twice, first without and then with the password, so the password
    // alone decides between refusal and token.
    api.shareToken({{"id", linkId}}, refused.completion());
    auto noPassword = refused.one();
    ASSERT_FALSE(noPassword);
    EXPECT_EQ(noPassword.error().kind(), K::unauthorized);
    Results<JSONObject> issued;
    api.shareToken({{"id", linkId}, {"password", "secret"}}, issued.completion());
    auto shareToken = issued.one();
    ASSERT_TRUE(shareToken) << shareToken.error().description();
    // The issued token becomes a scope of its own, so the calls below are made with the link's
    // access although the user's token is still in the store.
    const auto linkScope = AccessTokenScope::custom((*shareToken)["access_token"]);

    // What the link opens, with the link's own token.
    Results<JSONObject> info;
    // The shared item has to be the very file the link was made for, which is why the ids are
    // compared.
    api.sharelinkInfoPOST(JSONObject::object(), linkScope, info.completion());
    auto linkInfo = info.one();
    ASSERT_TRUE(linkInfo) << linkInfo.error().description();
    EXPECT_EQ((*linkInfo)["item"]["id"], fileId);
    Results<JSONObjectList> items;
    // Called on the manager itself and not through the protocol reference; the answer is a list,
    // here with the single shared file.
    KorvanaManager::shared().sharelinkInfoDownload(linkScope, items.completion());
    auto shared = items.one();
    ASSERT_TRUE(shared) << shared.error().description();
    ASSERT_EQ(shared->size(), 1U);
    Results<Bytes> thumbnail;
    api.externalSharedFileThumbnail(JSONObject::object(), linkScope, nullptr, thumbnail.completion());
    ASSERT_TRUE(thumbnail.one());
    Results<FileURL> downloaded;
    // The content is compared with what was uploaded, so the link's token must open the real file
    // and not just its description.
    api.downloadExternalSharedFile(folder / "photo.jpg", {{"pid", fileId}}, linkScope, nullptr,
                                   downloaded.completion());
    auto photo = downloaded.one();
    ASSERT_TRUE(photo) << photo.error().description();
    EXPECT_EQ(readFile(*photo), "picture bytes");
    Results<JSONObject> linkShareInfo;
    api.shareInformation(JSONObject::object(), linkScope, linkShareInfo.completion());
    ASSERT_TRUE(linkShareInfo.one());

    // Invitation by e-mail.
    Results<JSONObject> invited;
    api.inviteToShareLinkViaEmail({{"id", linkId}, {"recipient", {"bob@example.com"}}, {"msg", "look"}},
                                  invited.completion());
    auto invitation = invited.one();
    ASSERT_TRUE(invitation) << invitation.error().description();
    // The server answers with the addresses it has sent to; its own list of invitations is checked
    // too, as an answer alone would not show that one was recorded.
    EXPECT_EQ((*invitation)["sent"], JSONObject::array({"bob@example.com"}));
    EXPECT_EQ(server.invitations().size(), 1U);

    Results<EmptyResult> deleted;
    api.deleteShareLink({{"id", linkId}}, deleted.completion());
    ASSERT_TRUE(deleted.one());
    Results<JSONObject> gone;
    // The token is the one that worked before. With its link deleted, the answer is "not found"
    // and not "unauthorized".
    api.sharelinkInfoPOST(JSONObject::object(), linkScope, gone.completion());
    EXPECT_EQ(gone.one().error().kind(), K::notFound);
}

TEST_F(KorvanaManagerFacade, ShareElementsAndExternalShares)
{
    makeDirectory("/team");
    Results<JSONObject> created;
    api.createShareElement({{"path", "/team"}, {"writable", true}}, created.completion());
    auto share = created.one();
    ASSERT_TRUE(share) << share.error().description();
    EXPECT_EQ((*share)["share_type"], "sharedir");
    const std::string shareId = (*share)["id"];
    // The id and the key have different uses: the owner manages the share by its id, while another
    // user opens it with the key.
    const std::string sharekey = (*share)["sharekey"];

    Results<JSONObjectList> shares;
    api.shareElements(JSONObject::object(), shares.completion());
    ASSERT_EQ(shares.one()->size(), 1U);
    Results<JSONObject> modified;
    // Created writable and now turned off, so the answer has to reflect this change and not the
    // first value.
    api.modifyShareElement({{"id", shareId}, {"writable", false}}, modified.completion());
    EXPECT_EQ((*modified.one())["writable"], false);
    Results<JSONObject> read;
    api.shareElement({{"id", shareId}}, read.completion());
    EXPECT_EQ((*read.one())["path"], "/team");
    Results<JSONObject> own;
    api.shareInformation({{"id", shareId}}, AccessTokenScope::userSpace(), own.completion());
    ASSERT_TRUE(own.one());
    Results<JSONObject> invited;
    api.inviteToShareViaEmail({{"id", shareId}, {"recipient", {"carol@example.com"}}}, invited.completion());
    ASSERT_TRUE(invited.one());

    // Bob opens Alice's share with its key: it is listed among his external
    // shares, which he renames and removes.
    const auto bob = server.addUser("bob");
    // The token store is shared with the facade, so replacing the access token makes the following
    // calls act as Bob, until Alice's token is written back.
    tokens->write(server.issueToken(bob), TokenType::korvanaAccess);
    Results<JSONObject> opened;
    // Opening the share comes first, because it is what puts the share among Bob's external
    // shares.
    api.shareToken({{"sharekey", sharekey}}, opened.completion());
    ASSERT_TRUE(opened.one());
    Results<JSONObjectList> external;
    api.externalShares(external.completion());
    auto list = external.one();
    ASSERT_TRUE(list) << list.error().description();
    ASSERT_EQ(list->size(), 1U);
    EXPECT_EQ((*list)[0]["sharekey"], sharekey);
    // Bob's entry has an id of its own, read from his list; renaming and removing use that one and
    // not Alice's share id.
    const std::string externalId = (*list)[0]["id"];
    Results<JSONObject> labelled;
    api.updateExternalShare({{"id", externalId}, {"label", "Alice's team"}}, labelled.completion());
    EXPECT_EQ((*labelled.one())["label"], "Alice's team");
    Results<EmptyResult> dropped;
    api.deleteExternalShare({{"id", externalId}}, AccessTokenScope::userSpace(), dropped.completion());
    ASSERT_TRUE(dropped.one());
    Results<JSONObjectList> none;
    // Removing the entry empties Bob's list only. Alice's share still exists, as she deletes it
    // below.
    api.externalShares(none.completion());
    EXPECT_TRUE(none.one()->empty());

    // Back to Alice, who owns the share; `token` is the one the fixture issued for her.
    tokens->write(token, TokenType::korvanaAccess);
    Results<EmptyResult> unshared;
    api.deleteShareElement({{"id", shareId}}, unshared.completion());
    ASSERT_TRUE(unshared.one());
}

TEST_F(KorvanaManagerFacade, UploadBatchesReportEachFile)
{
    Results<std::shared_ptr<const UploadedFileInfoProtocol>> uploaded;
    std::vector<JSONObject> files = {
        {{"name", "x.txt"}, {"identifier", "x"}, {"file", JSONObject::binary({'x'})}},
        {{"name", "y.txt"}, {"identifier", "y"}, {"file", JSONObject::binary({'y', 'y'})}},
    };
    api.uploadFilesOnPath("/", files, AccessTokenScope::userSpace(), nullptr, uploaded.completion());
    // The completion runs once for each file and not once for the batch, so two files mean waiting
    // for two reports. The checks do not depend on which file reports first.
    auto reports = uploaded.waitFor(2);
    for (const auto& report : reports) {
        ASSERT_TRUE(report) << report.error().description();
    }
    EXPECT_EQ(server.fileContent(userId, "/y.txt"), "yy");

    const std::string folderId = makeDirectory("/in")["id"];
    Results<std::shared_ptr<const UploadedFileInfoProtocol>> byId;
    // The first file goes up again, this time to a directory named by id. One file in the batch
    // means one report, so `one` is enough.
    api.uploadFilesOnPathId(folderId, {files[0]}, AccessTokenScope::userSpace(), nullptr, byId.completion());
    ASSERT_TRUE(byId.one());
    Results<JSONObject> single;
    api.uploadFileOnPathId(folderId, FacadeTestUpload("z.txt", "zzz"), nullptr, single.completion());
    ASSERT_TRUE(single.one());
    EXPECT_EQ(server.fileContent(userId, "/in/z.txt"), "zzz");
}

TEST_F(KorvanaManagerFacade, AFailureBeforeSendingIsReportedAtOnceWithoutAHandle)
{
    // Without a configuration no address can be formed: every kind of
    // operation reports that on the calling thread and returns no handle.
    KorvanaManager::shared().setKorvanaConfig(nullptr);
    Results<JSONObject> listed;
    EXPECT_EQ(api.directoriesInformation({{"path", "/"}}, AccessTokenScope::userSpace(), listed.completion()),
              nullptr);
    // The count is read before `one`, which could wait for a late answer. Finding 1 here shows
    // that the completion had already run when the call returned.
    EXPECT_EQ(listed.count(), 1U);
    EXPECT_EQ(listed.one().error().kind(), K::unwrapping);

    Results<FileURL> saved;
    EXPECT_EQ(api.downloadFileInURL(folder / "x", {{"path", "/x"}}, AccessTokenScope::userSpace(), nullptr,
                                    saved.completion()),
              nullptr);
    EXPECT_EQ(saved.count(), 1U);
    Results<EmptyResult> patched;
    // Repeated for a download and a patch, because these take other kinds of input and have other
    // result types than the plain JSON call above.
    EXPECT_EQ(api.patchFile(FacadeTestPatchById("1", "x", 0), AccessTokenScope::userSpace(), nullptr,
                            patched.completion()),
              nullptr);
    EXPECT_EQ(patched.count(), 1U);
    Results<JSONObjectList> links;
    api.shareLinks(JSONObject::object(), links.completion());
    EXPECT_EQ(links.count(), 1U);
}

TEST_F(KorvanaManagerFacade, AnAnswerReaderTakesTheSuccessfulAnswersItReadsAndLeavesTheOthersAsTheyWere)
{
    upload("read.txt", "content");
    // The answer without a reader serves as the reference for the comparison near the end.
    Results<JSONObject> plain;
    api.metadata({{"path", "/read.txt"}}, AccessTokenScope::userSpace(), plain.completion());
    const auto item = plain.one();
    ASSERT_TRUE(item) << item.error().description();

    struct Call {
        const char* name;
        std::function<void(std::shared_ptr<JSONAnswerReader>, Results<JSONObject>&)> send;
    };
    // Each call is sent twice, once for each kind of reader, so the upload needs a fresh name
    // every time: "read 1.txt", then "read 2.txt". The lambdas refer to this counter and must not
    // outlive it.
    int uploads = 0;
    const std::vector<Call> calls{
        {"metadata",
         [&](auto reader, auto& results) {
             api.metadataRead({{"path", "/read.txt"}}, AccessTokenScope::userSpace(), reader, nullptr,
                              results.completion());
         }},
        {"directory information",
         [&](auto reader, auto& results) {
             api.directoriesInformationRead({{"path", "/"}}, AccessTokenScope::userSpace(), reader,
                                            results.completion());
         }},
        {"upload",
         [&](auto reader, auto& results) {
             const auto name = "read " + std::to_string(++uploads) + ".txt";
             api.uploadFileOnPath("/", FacadeTestReadUpload(name, "x", reader), nullptr, results.completion());
         }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        // Taken: the call succeeds with an empty object, the reader had the answer.
        auto taking = std::make_shared<RecordingAnswerReader>(true);
        Results<JSONObject> taken;
        call.send(taking, taken);
        const auto empty = taken.one();
        ASSERT_TRUE(empty) << empty.error().description();
        // The empty object tells the caller that the content went to the reader; the body checked
        // below is where the answer can be found.
        EXPECT_EQ(*empty, JSONObject::object());
        ASSERT_EQ(taking->bodies().size(), 1U);
        EXPECT_TRUE(taking->bodies().front().contains("id"));

        // Left: the answer is parsed and handed on as without a reader.
        auto leaving = std::make_shared<RecordingAnswerReader>(false);
        Results<JSONObject> left;
        call.send(leaving, left);
        const auto parsed = left.one();
        ASSERT_TRUE(parsed) << parsed.error().description();
        ASSERT_EQ(leaving->bodies().size(), 1U);
        // The reader saw the same body that was then parsed for the caller, so reading it must not
        // use it up.
        EXPECT_EQ(*parsed, leaving->bodies().front());
    }
    Results<JSONObject> again;
    // A reader that leaves the answer must make no difference, so the result equals the reference
    // fetched without one.
    api.metadataRead({{"path", "/read.txt"}}, AccessTokenScope::userSpace(), std::make_shared<RecordingAnswerReader>(false),
                     nullptr, again.completion());
    EXPECT_EQ(again.one().value_or(JSONObject()), *item);

    // A refusal never reaches the reader.
    auto unused = std::make_shared<RecordingAnswerReader>(true);
    Results<JSONObject> missing;
    api.metadataRead({{"path", "/missing.txt"}}, AccessTokenScope::userSpace(), unused, nullptr, missing.completion());
    const auto refused = missing.one();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), K::notFound);
    EXPECT_TRUE(unused->bodies().empty());
}
