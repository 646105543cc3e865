// The sync communicator against the service emulator over TLS, built as the
// application builds it: over the switching API facade, the upload manager's
// single requests, the crypto helper and the quota manager. Listings page
// through large directories and fail rather than come back short; uploads
// create, replace and fall back; cancellations and refusals reach the engine
// as its own errors.

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CryptoHelper.h>
#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/KorvanaSyncAPICommunicator.h>
#include <KorvanaBusiness/KvUploadManagerAPICommunicator.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>

#include <support/BusinessTestSupport.h>
#include <support/FakeReachability.h>
#include <support/RecordedAnswers.h>
#include <support/SharedManagerFacade.h>

#include "support/EmulatorFixture.h"

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaAPI/HttpSessionManager.h>
#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace korvana::business {
namespace {

using api::JSONObject;
using sync::SyncAPICommunicator;
using sync::SyncAPIError;
using sync::SyncAPIItemIdentifier;
using sync::SyncItemExistBehavior;
using ItemPointer = SyncAPICommunicator::ItemPointer;
using ItemWithHash = SyncAPICommunicator::ItemWithHashPointer;
using RemoteListingItems = std::vector<ItemWithHash>;

/// Calls `call` with a completion, pumps the main loop (where every answer
/// arrives) until it ran, and checks that it ran exactly once.
template <class T, class Call>
common::Result<T, SyncAPIError> await(Call call)
{
    // Shared by the waiting code and the completion. The completion holds its own reference, so an
    // answer that comes after the wait has given up still writes into live memory.
    struct Box {
        std::mutex mutex;
        std::optional<common::Result<T, SyncAPIError>> value;
        int calls = 0;
    };
    auto box = std::make_shared<Box>();
    // A second answer overwrites the first value but is counted, so the check on the counter below
    // can report it.
    call([box](common::Result<T, SyncAPIError> result) {
        std::lock_guard lock(box->mutex);
        ++box->calls;
        box->value = std::move(result);
    });
    // Pumps the main loop instead of blocking, because the answers are delivered there and a
    // blocked main thread would keep them from running. The condition takes the lock, as the
    // completion may write at the same time.
    const bool answered = platform::RunLoop::main().runUntil(
        [&] {
            std::lock_guard lock(box->mutex);
            return box->value.has_value();
        },
        std::chrono::seconds(60));
    // Not fatal: a missing answer is recorded as a failure and the function still returns a value
    // to its caller.
    EXPECT_TRUE(answered);
    std::lock_guard lock(box->mutex);
    // At most one rather than exactly one, since a call without an answer was reported already by
    // the check above. A repeated answer is seen only if it arrived before this point.
    EXPECT_LE(box->calls, 1);
    // Without an answer the caller gets an "unknown" error, so its own checks fail in the usual
    // way instead of reading an empty optional.
    return box->value.value_or(std::unexpected(SyncAPIError::unknown("no answer")));
}

// A new local file for the upload calls. Its bytes come from memory unless `part` is set, in which
// case they are to be read from a file on disk. The getters return references to members, so the
// tests keep the object in scope until the wait for the answer is over.
class NewFile final : public sync::NewLocalItemUploadable {
public:
    NewFile(std::string name, const std::string& content, sync::LocalItemParentUploadInfo parent)
        : name_(std::move(name)), data_(content.begin(), content.end()), parent_(std::move(parent))
    {
    }
    const std::string& name() const override { return name_; }
    const std::vector<std::uint8_t>& data() const override { return data_; }
    std::optional<sync::UploadFilePart> filePart() const override { return part; }
    const sync::LocalItemParentUploadInfo& parent() const override { return parent_; }
    // A fixed date, so that the upload tests can compare the modification time the server gives
    // back with a known value.
    common::Date modificationDate() const override { return common::Date(std::chrono::seconds(1'700'000'000)); }

    // Public and empty at first; the test of file bodies sets it after construction and leaves the
    // content in memory empty.
    std::optional<sync::UploadFilePart> part;

private:
    std::string name_;
    std::vector<std::uint8_t> data_;
    sync::LocalItemParentUploadInfo parent_;
};

// Builds the communicator anew for each test on top of the emulator fixture, which provides the
// server, the user, the token refresher and a folder. The helpers turn the asynchronous calls into
// plain results through await, so a test reads as a sequence of steps.
class SyncCommunicatorTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        // The base goes first: the facade and the metadata request below talk to the server that
        // it provides.
        EmulatorFixture::SetUp();
        facade = testing::sharedManagerFacade(reachability);
        // The upload manager's communicator and the quota manager share the one facade with the
        // communicator itself, so the faults a test injects reach all of their requests.
        communicator = std::make_shared<KorvanaSyncAPICommunicator>(
            facade, std::make_shared<KvUploadManagerAPICommunicator>(facade), std::make_shared<EmptyCryptoHelper>(),
            std::make_shared<KvQuotaManager>(facade));
        // The root's identifier is the parent in nearly all of the tests, so it is looked up once.
        // The lookup also proves the connection: a fatal failure in SetUp keeps the test body from
        // running. It counts as a "meta" request, which is why the tests compare counters before
        // and after.
        auto root = metadata("/");
        ASSERT_TRUE(root.has_value()) << root.error().description();
        rootId = (*root)->remoteIdentifier();
    }

    // Looks an item up by its path on the server; tests that have an identifier call the
    // communicator directly.
    common::Result<ItemWithHash, SyncAPIError> metadata(const std::string& path)
    {
        // The lambda is generic because the completion that await hands in is a closure whose type
        // has no name.
        return await<ItemWithHash>(
            [&](auto done) { communicator->itemMetadata(SyncAPIItemIdentifier::path(path), std::move(done)); });
    }

    /// A directory of `count` members ("m0", "m1", ... zero-padded) below the root.
    std::string directoryWith(const std::string& name, std::size_t count)
    {
        // Only the directory itself goes through the communicator. Its members are put into the
        // server directly, which spares one request for each of up to 12000 members and leaves the
        // request counters for "dir" alone.
        auto created = await<ItemPointer>([&](auto done) {
            communicator->createDirectory(name, rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                          std::move(done));
        });
        EXPECT_TRUE(created.has_value());
        EXPECT_EQ(server.addDirectories(userId, "/" + name, "m", count), count);
        // An empty identifier after a failure, which was recorded above; the caller's next request
        // then fails in its turn.
        return created ? (*created)->remoteIdentifier() : std::string();
    }

    // One call of the communicator, however many requests it takes; the tests count those on the
    // server.
    common::Result<RemoteListingItems, SyncAPIError> list(const std::string& id)
    {
        return await<RemoteListingItems>([&](auto done) { communicator->contentOfDirectory(id, std::move(done)); });
    }

    // Uploads into the root unless a parent is given, and decides by `onExist` what happens to a
    // name that is taken.
    common::Result<ItemPointer, SyncAPIError> upload(const std::string& name, const std::string& content,
                                                     SyncItemExistBehavior onExist,
                                                     std::optional<sync::LocalItemParentUploadInfo> parent = {})
    {
        // The file is a local that outlives the await below, so the references its getters return
        // stay valid while the upload runs.
        const NewFile file(name, content, parent.value_or(sync::LocalItemParentUploadInfo::pid(rootId)));
        return await<ItemPointer>([&](auto done) { communicator->uploadFile(file, onExist, std::move(done)); });
    }

    // A rule that answers a directory request with the given body in place of the real listing. It
    // applies once by default and without limit when `times` is empty. Several rules injected in a
    // row answer one request after the other, so a test can script the pages of a listing.
    static emulator::FaultRule answer(JSONObject body, std::optional<int> times = 1, int status = 200)
    {
        emulator::FaultRule rule;
        rule.method = "GET";
        rule.pathPattern = "dir";
        rule.status = status;
        // The body is sent as text, so a test can also replace it with something that is no JSON
        // at all.
        rule.body = body.dump();
        rule.times = times;
        return rule;
    }

    // Made with the fixture object, before SetUp runs, since SetUp passes it to the facade.
    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<APIFacade> facade;
    std::shared_ptr<KorvanaSyncAPICommunicator> communicator;
    std::string rootId;
};

// A well-formed entry of a directory listing with the fields the engine requires, the three hashes
// included. Tests take it as it is for a good member and change single fields for a bad one, so
// each bad entry has exactly the fault it is named for.
JSONObject member(const std::string& id, const std::string& name)
{
    return {{"id", id},    {"name", name},  {"path", "/big/" + name}, {"type", "dir"},   {"writable", true},
            {"readable", true}, {"nhash", "n"}, {"chash", "c"},          {"mhash", "m"}};
}

TEST_F(SyncCommunicatorTest, AnItemsMetadataAskedForOnAQueueIsAnsweredThereWithoutTheMainQueue)
{
    // The main queue is never pumped here: an answer that went through it
    // would never come. A found item and a missing one, each answered once.
    const auto queue = platform::DispatchQueue::create("metadata answers");
    // What is asked for, the identifier expected back, and whether the item exists; for the
    // missing item the expected identifier is not looked at.
    struct Answer {
        std::string asked;
        std::string expectedId;
        bool found = false;
    };
    const std::vector<Answer> answers{{rootId, rootId, true}, {"no-such-item", "", false}};
    for (const auto& expected : answers) {
        // Promise and counter are shared with the completion, which may still run after a failed
        // assertion has left the loop.
        auto promise = std::make_shared<std::promise<std::pair<bool, common::Result<ItemWithHash, SyncAPIError>>>>();
        // The future is taken before the call, as the completion moves on with its own reference
        // to the promise and may run at any moment from then on.
        auto future = promise->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        communicator->itemMetadataOn(queue, SyncAPIItemIdentifier::pid(expected.asked),
                                     [promise, calls, queue](common::Result<ItemWithHash, SyncAPIError> result) {
                                         // Only the first answer may set the promise; a second
                                         // set_value would throw. The counter still records
                                         // further answers and is compared with one at the end.
                                         if (calls->fetch_add(1) == 0) {
                                             // Evaluated inside the completion, where the current
                                             // queue can be asked for. Afterwards there would be
                                             // no way to tell where the answer had run.
                                             promise->set_value({queue->isCurrent() && !platform::isMainThread(),
                                                                 std::move(result)});
                                         }
                                     });
        // Blocks the main thread on purpose. The helper await would pump the main loop and so let
        // an answer through that had taken the way over the main queue.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << expected.asked;
        auto [onQueue, result] = future.get();
        EXPECT_TRUE(onQueue) << expected.asked;
        EXPECT_EQ(result.has_value(), expected.found) << expected.asked;
        // Only a found item has an identifier to compare; the missing one ends with the check that
        // there is no value.
        if (result && *result) {
            EXPECT_EQ((*result)->remoteIdentifier(), expected.expectedId);
        }
        // A block queued behind the answer runs after it: the answer came once.
        std::promise<void> drained;
        // The reference to the local promise is valid because the next line waits until the block
        // has run.
        queue->async([&drained] { drained.set_value(); });
        drained.get_future().wait();
        EXPECT_EQ(calls->load(), 1) << expected.asked;
    }
}

/// Holds a serial queue until opened (at the latest when it goes).
class QueueGate {
public:
    // Puts a block on the queue that waits until the gate opens, so whatever is queued later stays
    // behind it. Work queued earlier still runs.
    explicit QueueGate(const std::shared_ptr<platform::DispatchQueue>& queue)
    {
        // The block holds its own copy of the shared future and no reference to the gate, so it
        // does not matter which of the two ends first.
        queue->async([opened = opened_] { opened.wait(); });
    }
    // A failed assertion leaves the test early; without this the queue would stay blocked and a
    // later test using it would hang.
    ~QueueGate() { open(); }
    // One object stands for one opening. A copy that went out of scope would open the queue while
    // the other was still meant to hold it.
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;
    void open()
    {
        // The exchange lets only the first call through, as setting the promise twice would throw.
        // The tests rely on it: they open the gate by hand, in some cases twice, and the
        // destructor opens it again. The flag is set before the promise, so a block released by
        // the gate already sees it as open.
        if (!isOpen_->exchange(true)) {
            opening_.set_value();
        }
    }
    bool isOpen() const { return isOpen_->load(); }
    /// Whether the gate is open, for a completion that may outlive it.
    std::shared_ptr<const std::atomic<bool>> openState() const { return isOpen_; }

private:
    // Declared before the future, which is initialised from it.
    std::promise<void> opening_;
    std::shared_future<void> opened_ = opening_.get_future().share();
    // Held by a shared pointer so that a completion can keep the flag and read it after the gate
    // itself is gone.
    std::shared_ptr<std::atomic<bool>> isOpen_ = std::make_shared<std::atomic<bool>>(false);
};

/// Runs a block on `queue` and waits for it: what was queued before has run.
void drain(const std::shared_ptr<platform::DispatchQueue>& queue)
{
    // Must not be called from a block on the same serial queue, which would wait for itself, nor
    // while a gate still holds the queue. The block may refer to the local promise because the
    // function returns only after it has been set.
    std::promise<void> drained;
    queue->async([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

TEST_F(SyncCommunicatorTest, AnItemsMetadataOnAQueueIsReadThereWhileTokenRefusalsGoThroughTheResponseQueue)
{
    // Asked by path on a queue of the caller's own, as a new local item is
    // looked up. With the REST layer's response queue held, a found item and
    // a "not found" are read and answered on the caller's queue all the same,
    // once each. A refused token waits for the response queue, where its
    // token check runs and the call is sent again; a refusal of the item
    // itself comes back as it is, on the caller's queue too.
    const auto queue = platform::DispatchQueue::create("metadata answers");
    // The queue on which the HTTP layer handles its responses. Holding it shows which answers
    // depend on it.
    const auto responseQueue = api::KorvanaManager::shared().httpSessionManager()->responseQueue();
    // For each case: the fault to inject, whether the answer has to come while the response queue
    // is held, the error expected, and how many requests and token checks the call may cause.
    struct Case {
        std::string name;
        std::string path;
        // A status with which the server refuses one request; empty means the emulator answers as
        // it is.
        std::optional<int> refusal;
        bool answeredWhileHeld = false;
        std::optional<SyncAPIError::Kind> error;
        // Number of metadata requests on the server. It is 2 only for the refused token: the
        // refused request and the one sent again after the check.
        std::size_t sent = 1;
        std::size_t tokenChecks = 0;
    };
    // The two refusals carry the same body, which speaks of an expired token, and differ only in
    // the status. The 401 leads to one token check and a second request, the 403 to neither, so it
    // is the status that decides.
    const std::vector<Case> cases{
        {"found", "/", std::nullopt, true, std::nullopt},
        {"not found", "/no-such-file.bin", std::nullopt, true, SyncAPIError::Kind::notFound},
        {"token refused, then found", "/", 401, false, std::nullopt, 2, 1},
        {"forbidden", "/", 403, false, SyncAPIError::Kind::forbidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal) {
            // Applies to one request. The repeated call after a token check therefore reaches the
            // real item and ends as found.
            server.injectFault({.method = "GET",
                                .pathPattern = "meta",
                                .status = *c.refusal,
                                .body = R"({"error": "invalid_token", "error_description": "The access token expired"})",
                                .times = 1});
        }
        // SetUp has asked for the root already, so the totals are compared as differences.
        const auto sentBefore = server.callCount("GET", "meta");
        const auto checksBefore = refresher->checks();
        // Set after the counters are read and before the call is made, so the response queue is
        // held from the first moment of the request.
        QueueGate gate(responseQueue);
        // What the completion saw at the moment it ran: the queue it was on, whether the response
        // queue was free by then, and the result.
        struct Heard {
            bool onQueue = false;
            bool responseQueueOpen = false;
            common::Result<ItemWithHash, SyncAPIError> result;
        };
        auto promise = std::make_shared<std::promise<Heard>>();
        auto future = promise->get_future();
        auto calls = std::make_shared<std::atomic<int>>(0);
        communicator->itemMetadataOn(
            queue, SyncAPIItemIdentifier::path(c.path),
            [promise, calls, queue, open = gate.openState()](common::Result<ItemWithHash, SyncAPIError> result) {
                if (calls->fetch_add(1) == 0) {
                    // The flag is read here, inside the completion. Still closed means that the
                    // answer cannot have waited for the response queue.
                    promise->set_value({queue->isCurrent(), open->load(), std::move(result)});
                }
            });
        // A refusal is handled on the response queue, so the gate has to open first or the wait
        // below would run out.
        if (!c.answeredWhileHeld) {
            gate.open();
        }
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto heard = future.get();
        EXPECT_TRUE(heard.onQueue);
        // Checked only for the answers that must come while the queue is held; for the others the
        // gate was opened above and the flag says nothing.
        if (c.answeredWhileHeld) {
            EXPECT_FALSE(heard.responseQueueOpen);
        }
        if (c.error) {
            ASSERT_FALSE(heard.result);
            EXPECT_EQ(heard.result.error().kind(), *c.error) << heard.result.error().description();
        } else {
            ASSERT_TRUE(heard.result) << heard.result.error().description();
            // A success must also hold an item, since the result wraps a pointer that is followed
            // in the next check.
            ASSERT_TRUE(*heard.result);
            EXPECT_EQ((*heard.result)->remoteIdentifier(), rootId);
        }
        // Has an effect only in the cases that ran with the queue held. It must come before the
        // drain, which would otherwise wait behind the closed gate.
        gate.open();
        // The response queue is drained first because its work may still put an answer on the
        // caller's queue; draining the other way round could miss a second answer.
        drain(responseQueue);
        drain(queue);
        EXPECT_EQ(calls->load(), 1);
        EXPECT_EQ(server.callCount("GET", "meta"), sentBefore + c.sent);
        EXPECT_EQ(refresher->checks(), checksBefore + c.tokenChecks);
        // Leaves no rule behind for the next case, whatever this one used up.
        server.clearFaults();
    }
}

TEST_F(SyncCommunicatorTest, AMetadataCallAnsweredOnItsQueueCompletesOnceWhenACancelMeetsTheAnswer)
{
    // The facade's call as the sync communicator makes it: read on the
    // caller's queue, for an item that is there and for one that is not. A
    // cancel that lands before the answer is sent ends the call as
    // cancelled; one that meets an answer already on its way ends it either
    // way, but once, and always on the caller's queue.
    const auto queue = platform::DispatchQueue::create("metadata answers");
    // The result and whether the completion ran on the caller's queue, taken together at the
    // moment of the answer.
    struct Heard {
        bool onQueue = false;
        BusinessResult<JSONObject> result;
    };
    // One request under test. The members are shared pointers, so the completion and the server's
    // hook can hold them independently of this object.
    struct Call {
        std::shared_ptr<std::promise<Heard>> heard = std::make_shared<std::promise<Heard>>();
        // Shared because it is read from several places: the hook on the server's thread waits for
        // it, and heardOnce reads it more than once. It is initialised from the promise, which
        // therefore has to be declared first.
        std::shared_future<Heard> future = heard->get_future().share();
        std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    };
    struct Asked {
        std::string name;
        JSONObject parameters;
        bool found = false;
    };
    // Waits for the answer, then empties the response queue and the caller's queue, in that order,
    // so that a second answer still on its way would be counted before the check for exactly one.
    const auto heardOnce = [&](const Call& call) {
        EXPECT_EQ(call.future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        drain(api::KorvanaManager::shared().httpSessionManager()->responseQueue());
        drain(queue);
        EXPECT_EQ(call.calls->load(), 1);
        EXPECT_TRUE(call.future.get().onQueue);
        return call.future.get().result;
    };
    // The two items give the cancel two kinds of answer to meet: a value and a "not found" error.
    for (const auto& asked : {Asked{"found", JSONObject{{"pid", rootId}, {"fields", "id"}}, true},
                              Asked{"not found", JSONObject{{"path", "/no-such-file.bin"}, {"fields", "id"}}, false}}) {
        SCOPED_TRACE(asked.name);
        // Sends the request through the facade itself, because the test needs the handle it
        // returns in order to cancel.
        const auto send = [&](const Call& call) {
            APIFacadeCommonParameter parameter{asked.parameters, queue, BusinessTokenScope::userSpace()};
            // Asks for the answer on the queue given in the parameter, which is the behaviour
            // under test.
            parameter.answerOnCompletionQueue = true;
            return facade->metadata(std::move(parameter),
                                    [heard = call.heard, calls = call.calls, queue](BusinessResult<JSONObject> result) {
                                        // The first answer fills the promise; a second one is only
                                        // counted, since setting the promise again would throw.
                                        if (calls->fetch_add(1) == 0) {
                                            heard->set_value({queue->isCurrent(), std::move(result)});
                                        }
                                    });
        };
        {
            SCOPED_TRACE("cancelled before the answer is sent");
            Call call;
            // The hook may run on the server's thread before send() has returned the handle to
            // this thread. Passing the handle through a promise makes the hook wait for it.
            std::promise<CancelHandle> handle;
            auto handleReady = handle.get_future().share();
            emulator::FaultRule rule;
            rule.method = "GET";
            rule.pathPattern = "meta";
            rule.times = 1;
            // On the server's thread, the call served: the cancel goes first
            // and has ended the call before the answer leaves.
            rule.afterServing = [handleReady, future = call.future] {
                // Cancels, then keeps the server from sending until the call has completed. The
                // completion must therefore come from the cancel, as there is no answer yet that
                // could have caused it.
                handleReady.get()->cancel();
                EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            };
            // The rule has to be in place before the request is sent, or the request could be
            // served without the hook.
            server.injectFault(rule);
            // send() runs first and its handle then releases the hook that is waiting for it.
            handle.set_value(send(call));
            const auto result = heardOnce(call);
            ASSERT_FALSE(result);
            // Here only one outcome is allowed, because the order of cancel and answer is fixed by
            // the hook.
            EXPECT_EQ(result.error().kind(), BusinessError::Kind::cancelled) << result.error().description();
        }
        {
            SCOPED_TRACE("cancelled while the answer is on its way");
            Call call;
            // Holds the caller's queue, so that neither the answer nor the cancellation can be
            // delivered before both are under way.
            QueueGate gate(queue);
            std::promise<void> served;
            emulator::FaultRule rule;
            rule.method = "GET";
            rule.pathPattern = "meta";
            rule.times = 1;
            // Tells the test that the server has dealt with the request. The reference to the
            // local promise holds because the test waits for it below and the rule applies only
            // once.
            rule.afterServing = [&served] { served.set_value(); };
            server.injectFault(rule);
            const auto handle = send(call);
            ASSERT_EQ(served.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
            // From here the outcome is open: the server has served the request, but how far its
            // answer has come on the client's side is not known.
            handle->cancel();
            // Lets the queue go on; what was queued behind the gate is now delivered.
            gate.open();
            const auto result = heardOnce(call);
            // Three endings are accepted: the item, if it exists; "not found", if it does not; and
            // "cancelled" for either. Anything else is a failure, such as an item where there is
            // none.
            if (result) {
                EXPECT_TRUE(asked.found);
                EXPECT_EQ(result->value("id", std::string()), rootId);
            } else if (result.error().kind() != BusinessError::Kind::cancelled) {
                // The "not found" of the REST layer is wrapped in the business error, so it is
                // unwrapped before its kind is compared.
                const auto& apiError = result.error().apiErrorValue();
                EXPECT_FALSE(asked.found);
                ASSERT_TRUE(apiError) << result.error().description();
                EXPECT_EQ(apiError->kind(), api::APIError::Kind::notFound) << result.error().description();
            }
        }
    }
}

TEST_F(SyncCommunicatorTest, ListingsPageThroughEveryMember)
{
    // The number of members and the number of directory requests that listing them may take.
    struct Case {
        std::size_t members;
        std::size_t requests;
    };
    // The counts lie around the page size of 5000. Exactly 5000 members fit one request and the
    // announced count tells that nothing is left; 5001 need a second request for one member; 12000
    // need three, with 5000, 5000 and 2000. An empty directory still takes one.
    for (const auto& testCase : {Case{0, 1}, Case{5000, 1}, Case{5001, 2}, Case{12000, 3}}) {
        SCOPED_TRACE(testCase.members);
        // Each case has its own directory, named after its count, so the cases do not see each
        // other's members.
        const std::string id = directoryWith("d" + std::to_string(testCase.members), testCase.members);
        // Read after the directory has been filled, so that only the requests of the listing are
        // counted.
        const auto before = server.callCount("GET", "dir");
        const auto listed = list(id);
        ASSERT_TRUE(listed.has_value()) << listed.error().description();
        EXPECT_EQ(server.callCount("GET", "dir") - before, testCase.requests);
        // Collects the names to find duplicates: with an offset that was off by one the list could
        // have the right length and still name one member twice.
        std::set<std::string> names;
        for (const auto& item : *listed) {
            names.insert(item->name());
            EXPECT_EQ(item->parentRemoteIdentifier(), id);
        }
        // Each member once: the offsets followed the members collected.
        EXPECT_EQ(listed->size(), testCase.members);
        // Same count with and without duplicates, so every name is there once.
        EXPECT_EQ(names.size(), testCase.members);
        if (testCase.members > 0) {
            // The names are padded with zeros, so the greatest in text order is the one with the
            // highest number. It must also be the last in the list, which shows that the pages
            // were appended in order.
            EXPECT_EQ(*names.rbegin(), (*listed)[testCase.members - 1]->name());
        }
    }
}

// Each case scripts the answers page by page and expects one error for the whole listing. A
// listing that came back short would look to the engine as if the other members had been deleted.
TEST_F(SyncCommunicatorTest, ListingsThatCannotBeTrustedFailAsAWhole)
{
    // A real directory with more than one page. The scripted answers replace its pages, and the
    // last check lists it as it is.
    const std::string id = directoryWith("big", 5001);
    const auto good = member("g1", "good");
    // The scripted answers in the order they are sent, the kind of error expected, and its message
    // where the communicator gives one of its own.
    struct Case {
        const char* name;
        std::vector<emulator::FaultRule> rules;
        SyncAPIError::Kind kind;
        std::optional<std::string> reason;
    };
    // A count that changes between pages starts the listing over once. The case for it therefore
    // needs four answers: 2 then 3 ends the first attempt, 4 then 5 ends the second, and only then
    // does the listing fail. In the cases with too few members it is the empty page that ends the
    // listing, as asking again from the same offset would bring nothing new.
    const std::vector<Case> cases{
        {"a page shortened to nothing", {answer({{"nmembers", 5001}, {"members", JSONObject::array()}})},
         SyncAPIError::Kind::deserialization, "Directory listing ended before all members were listed"},
        {"fewer members than announced, then none",
         {answer({{"nmembers", 3}, {"members", {good}}}), answer({{"nmembers", 3}, {"members", JSONObject::array()}})},
         SyncAPIError::Kind::deserialization, "Directory listing ended before all members were listed"},
        {"more members than announced", {answer({{"nmembers", 1}, {"members", {good, member("g2", "two")}}})},
         SyncAPIError::Kind::deserialization, "More directory members than announced"},
        {"count changes again on the listing started over",
         {answer({{"nmembers", 2}, {"members", {good}}}), answer({{"nmembers", 3}, {"members", {member("g2", "two")}}}),
          answer({{"nmembers", 4}, {"members", {good}}}), answer({{"nmembers", 5}, {"members", {member("g2", "two")}}})},
         SyncAPIError::Kind::deserialization, "Directory changed while listing"},
        {"an absurd count", {answer({{"nmembers", 1'000'000'000'000LL}, {"members", {good}}})},
         SyncAPIError::Kind::deserialization, "Directory member count out of range"},
        {"no count", {answer({{"members", {good}}})}, SyncAPIError::Kind::deserialization,
         "Cannot find directory members"},
        {"count not an integer", {answer({{"nmembers", "1"}, {"members", {good}}})}, SyncAPIError::Kind::deserialization,
         "Cannot find directory members"},
        {"members not a list", {answer({{"nmembers", 1}, {"members", good}})}, SyncAPIError::Kind::deserialization,
         "Cannot find directory members"},
        {"an answer that is not JSON", {[] {
             // Starts from an ordinary rule and replaces only the body, so method, path and status
             // stay those of a successful directory request.
             auto rule = answer(JSONObject::object());
             rule.body = "<html>maintenance</html>";
             return rule;
         }()},
         SyncAPIError::Kind::unprocessableEntity, "The answer has an unknown format"},
        {"a server error on the second page",
         {answer({{"nmembers", 2}, {"members", {good}}}), answer(JSONObject::object(), 1, 503)}, SyncAPIError::Kind::server,
         std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A listing that fails early may leave scripted answers unused, which would otherwise
        // reach the next case.
        server.clearFaults();
        for (const auto& rule : testCase.rules) {
            server.injectFault(rule);
        }
        const auto listed = list(id);
        // On an unexpected success the message says how many items came back, which shows at once
        // whether the listing was cut short.
        ASSERT_FALSE(listed.has_value()) << listed->size() << " items";
        EXPECT_EQ(listed.error().kind(), testCase.kind) << listed.error().description();
        // The server error has no message to compare; its kind is enough.
        if (testCase.reason) {
            EXPECT_EQ(listed.error().message(), testCase.reason);
        }
    }
    server.clearFaults();
    // The same communicator lists the directory in full once the faults are gone, so nothing of
    // the failed attempts is kept.
    EXPECT_EQ(list(id)->size(), 5001U);
}

TEST_F(SyncCommunicatorTest, UnreadableMembersAreHandedOverAsUnsupportedAndTheRestIsListed)
{
    // The real directory is empty. Its identifier is needed for the request and as the parent of
    // the members, while the members come from the scripted answer.
    const std::string id = directoryWith("mixed", 0);
    // More than the 5000 of a usual page: a single answer that carries all the members it
    // announces is accepted whatever its size.
    constexpr std::size_t goodCount = 10'000;
    JSONObject members = JSONObject::array();
    for (std::size_t index = 0; index < goodCount; ++index) {
        members.push_back(member("g" + std::to_string(index), "good " + std::to_string(index)));
    }
    // Starts from a complete member and applies a JSON merge patch, in which a null removes the
    // entry. The patch for "no hashes" therefore yields a member without its three hash fields,
    // not one with null hashes.
    const auto bad = [](std::string badId, JSONObject patch) {
        auto entry = member(badId, "bad");
        entry.merge_patch(patch);
        return entry;
    };
    // A text wrapped in 100 nested objects, used below as the name of a member.
    JSONObject deep = "leaf";
    for (int level = 0; level < 100; ++level) {
        deep = JSONObject{{"x", deep}};
    }
    // Each member of a kind the engine cannot use, and what it comes back as:
    // its stand-in (by identifier), or nothing when it has no usable identifier.
    struct Bad {
        const char* kind;
        JSONObject entry;
        std::optional<std::string> standIn;
    };
    const std::vector<Bad> bads{
        {"fields missing", JSONObject{{"id", "b-missing"}, {"name", "missing"}}, "b-missing"},
        {"no hashes", bad("b-hashes", {{"nhash", nullptr}, {"chash", nullptr}, {"mhash", nullptr}}), "b-hashes"},
        {"name not text", bad("b-name-type", {{"name", 5}}), "b-name-type"},
        {"flag not a flag", bad("b-flag-type", {{"writable", "yes"}}), "b-flag-type"},
        {"hash not text", bad("b-hash-type", {{"chash", 7}}), "b-hash-type"},
        {"unknown type", bad("b-type", {{"type", "socket"}}), "b-type"},
        {"empty name", bad("b-empty", {{"name", ""}}), "b-empty"},
        {"name .", bad("b-dot", {{"name", "."}}), "b-dot"},
        {"name ..", bad("b-dotdot", {{"name", ".."}}), "b-dotdot"},
        {"name decoding to ..", bad("b-dotdot-encoded", {{"name", "%2E%2E"}}), "b-dotdot-encoded"},
        {"name with a slash", bad("b-slash", {{"name", "a/b"}}), "b-slash"},
        {"name decoding to a slash", bad("b-slash-encoded", {{"name", "a%2Fb"}}), "b-slash-encoded"},
        {"name with NUL", bad("b-nul", {{"name", std::string("a\0b", 3)}}), "b-nul"},
        {"path leaving the root", bad("b-path", {{"path", "/mixed/../../etc"}}), "b-path"},
        {"name longer than a file name", bad("b-long", {{"name", std::string(100'000, 'n')}}), "b-long"},
        {"name nested", bad("b-nested", {{"name", deep}}), "b-nested"},
        {"no identifier", JSONObject{{"name", "anonymous"}, {"type", "file"}}, std::nullopt},
        {"identifier not text", bad("", {{"id", 17}}), std::nullopt},
        {"identifier nested", bad("", {{"id", {{"id", "b-inner"}}}}), std::nullopt},
        {"empty identifier", bad("", {}), std::nullopt},
        {"member a list", JSONObject::array({member("b-in-list", "in list")}), std::nullopt},
        {"member a number", 42, std::nullopt},
        {"member null", nullptr, std::nullopt},
    };
    // Spread among the good ones.
    for (std::size_t index = 0; index < bads.size(); ++index) {
        // With 10000 good members and 23 bad ones the step is 434, so the bad ones land at 0, 434,
        // 868 and so on. Good members lie before and after nearly every bad one, and a decoder
        // that stopped at a bad entry would lose those behind it.
        members.insert(members.begin() + static_cast<std::ptrdiff_t>(index * (goodCount / bads.size())),
                       bads[index].entry);
    }
    // Values out of any range are no values; the member is still listed.
    members.push_back(member("g-huge", "huge"));
    // Larger than a signed 64-bit size can hold; the size is expected to come back as absent, not
    // wrapped to a negative number.
    members.back()["size"] = std::numeric_limits<std::uint64_t>::max();
    members.back()["mtime"] = 1e300;
    members.back()["nmembers"] = std::numeric_limits<std::uint64_t>::max();
    // 10000 good, 23 bad and one huge make 10024. The count covers the bad members too, so that
    // the listing is complete with this one answer and no further page is asked for.
    const auto total = members.size();
    server.injectFault(answer({{"nmembers", total}, {"members", members}}));

    // Each member and their count are named at debug level (every listing
    // names them again; the engine logs each once, when it records it); the
    // members left out are counted at error level.
    auto& syncChannel = BusinessLog::channel(BusinessLogChannel::sync);
    // The channel is shared by the whole process, so its level is remembered and put back right
    // after the listing. That happens before the first fatal assertion, which could otherwise
    // leave the debug level on for later tests.
    const auto verbosity = syncChannel.verbosity();
    syncChannel.setVerbosity(platform::LogVerbosity::debug);
    // Starts to collect here, so lines logged while the directory was prepared do not count.
    const testing::AllLogLines lines;
    const auto listed = list(id);
    syncChannel.setVerbosity(verbosity);
    ASSERT_TRUE(listed.has_value()) << listed.error().description();
    std::map<std::string, ItemWithHash> byId;
    for (const auto& item : *listed) {
        // Inserting fails for an identifier that is there already, so this also checks that no
        // member comes back twice.
        EXPECT_TRUE(byId.emplace(item->remoteIdentifier(), item).second) << item->remoteIdentifier();
    }
    // Checks the good members one by one; a count alone would not show a name that had slipped to
    // its neighbour.
    for (std::size_t index = 0; index < goodCount; ++index) {
        const auto found = byId.find("g" + std::to_string(index));
        ASSERT_NE(found, byId.end()) << index;
        EXPECT_EQ(found->second->name(), "good " + std::to_string(index));
        EXPECT_EQ(found->second->type(), sync::ItemType::directory);
    }
    ASSERT_TRUE(byId.contains("g-huge"));
    // A value out of range leaves its own field empty and nothing more: the size is absent, the
    // time is the zero date, and the member keeps its place in the list.
    EXPECT_EQ(byId["g-huge"]->size(), std::nullopt);
    EXPECT_EQ(byId["g-huge"]->modificationTime(), common::Date{});

    // Counted from the table, so the totals below stay right when a kind is added.
    std::size_t standIns = 0;
    for (const auto& entry : bads) {
        SCOPED_TRACE(entry.kind);
        // The members without an identifier have no entry to look at. They are covered by the
        // total and by the log line that counts them.
        if (!entry.standIn) {
            continue;
        }
        ++standIns;
        const auto found = byId.find(*entry.standIn);
        ASSERT_NE(found, byId.end());
        const auto& item = *found->second;
        // Of a type the engine records as unsupported, and never acted on.
        EXPECT_EQ(item.type(), sync::ItemType::unknown);
        // Both flags are off although the patched members say they are readable and writable.
        EXPECT_FALSE(item.readable());
        EXPECT_FALSE(item.writable());
        // The parent is the directory that was listed. It cannot come from the member here, since
        // these entries carry no parent field.
        EXPECT_EQ(item.parentRemoteIdentifier(), id);
        // Built from the identifier and not from the path the server gave, which may itself be the
        // unusable part.
        EXPECT_EQ(item.path(), "../" + *entry.standIn);
        // The name survives only if it can be used: "bad" or "missing" stay, while names such as
        // ".." or the nested one become empty.
        EXPECT_TRUE(item.name().empty() || item.name() == "bad" || item.name() == "missing") << item.name();
        EXPECT_EQ(lines.linesContaining("Not synchronising " + *entry.standIn + " in directory " + id).size(), 1U);
    }
    // The search for a free name has to know this name is taken, though the item itself is not
    // synchronised.
    EXPECT_EQ(byId["b-hashes"]->name(), "bad") << "a usable name stays for the free-name search";
    EXPECT_EQ(byId["b-type"]->topLevelContentHash(), "c") << "hashes stay for the directory's hash";
    // This identifier occurs only inside a nested object. Finding it would mean the decoder had
    // read an inner entry as the member's own.
    EXPECT_FALSE(byId.contains("b-inner"));
    EXPECT_FALSE(byId.contains("b-in-list"));
    EXPECT_EQ(listed->size(), goodCount + 1 + standIns);
    EXPECT_EQ(
        lines.linesContaining(std::to_string(standIns) + " members of directory " + id + " cannot be synchronised").size(),
        1U);
    const std::size_t leftOut = bads.size() - standIns;
    EXPECT_EQ(lines
                  .linesContaining("Left out " + std::to_string(leftOut) +
                                   " members without a usable identifier of directory " + id)
                  .size(),
              1U);
    // One member has a name of 100000 characters and another a deeply nested one, either of which
    // would fill the log if it were written out in full.
    for (const auto& line : lines.lines()) {
        EXPECT_LT(line.size(), 4000U) << "a member's text is bounded in the log";
    }
}

TEST_F(SyncCommunicatorTest, ADirectoryThatChangesWhileListedIsListedOnceMoreFromTheStart)
{
    // One more than a page holds, so the listing takes two requests and there is a moment between
    // them for the directory to change.
    const std::string id = directoryWith("busy", 5001);
    // Atomic because the hook that counts runs on the server's thread while the test runs on this
    // one.
    std::atomic<int> added{0};
    // A new member arrives right after a page was served.
    const auto addAfterServing = [&](std::optional<int> times) {
        // The rule sets neither a status nor a body, so the real page is served and only the hook
        // is added.
        emulator::FaultRule rule;
        rule.method = "GET";
        rule.pathPattern = "dir";
        rule.times = times;
        rule.afterServing = [this, &added] {
            // Gives each new member its own prefix. The first is "new0-" and the server appends
            // the index, so the member is called "new0-0".
            const auto number = added.fetch_add(1);
            EXPECT_EQ(server.addDirectories(userId, "/busy", "new" + std::to_string(number) + "-", 1), 1U);
        };
        return rule;
    };

    // Changed once: the listing starts over and lists every member, the new one too.
    server.injectFault(addAfterServing(1));
    // Taken again before the second listing, as each count covers one listing only.
    auto before = server.callCount("GET", "dir");
    const auto listed = list(id);
    ASSERT_TRUE(listed.has_value()) << listed.error().description();
    EXPECT_EQ(listed->size(), 5002U);
    // Two attempts of two pages. The first page announces 5001 members and the second 5002, which
    // ends the first attempt; the second attempt reads 5002 members on two pages again.
    EXPECT_EQ(server.callCount("GET", "dir") - before, 4U);
    std::set<std::string> names;
    for (const auto& item : *listed) {
        names.insert(item->name());
    }
    // As many different names as items: nothing collected by the abandoned attempt was kept and
    // listed a second time.
    EXPECT_EQ(names.size(), 5002U);
    EXPECT_TRUE(names.contains("new0-0"));

    // Changing on every page: the listing started over fails too.
    server.clearFaults();
    // Without a limit the rule applies to every page, so the count has changed again by the second
    // page of the second attempt.
    server.injectFault(addAfterServing(std::nullopt));
    before = server.callCount("GET", "dir");
    const auto busy = list(id);
    // Cleared before the assertions, so the hook adds no more members whatever their outcome.
    server.clearFaults();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), SyncAPIError::Kind::deserialization);
    EXPECT_EQ(busy.error().message(), "Directory changed while listing");
    // Again two attempts of two pages. There is no third, so a directory that keeps changing
    // cannot hold a listing for ever.
    EXPECT_EQ(server.callCount("GET", "dir") - before, 4U);
}

TEST_F(SyncCommunicatorTest, ADeletionTheServerRefusesForAnItemFails)
{
    // A folder of its own, so that its flags can refuse the deletion of what is in it while the
    // file in the root stays deletable.
    auto locked = await<ItemPointer>([&](auto done) {
        communicator->createDirectory("Locked", rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                      std::move(done));
    });
    ASSERT_TRUE(locked.has_value());
    // Uploaded before the flags are set, because the folder may refuse new files afterwards.
    const auto kept = upload("kept.txt", "kept", SyncItemExistBehavior::error,
                             sync::LocalItemParentUploadInfo::pid((*locked)->remoteIdentifier()));
    ASSERT_TRUE(kept.has_value()) << kept.error().description();
    const auto free = upload("free.txt", "free", SyncItemExistBehavior::error);
    ASSERT_TRUE(free.has_value());
    // From here the server refuses to delete what lies in this folder.
    server.setItemFlags(userId, "/Locked", emulator::ItemFlags{true, false, false});

    // Deletes by identifiers and waits; the list may name several items, which go into one call of
    // the communicator.
    const auto remove = [&](std::vector<std::string> identifiers) {
        return await<void>([&](auto done) { communicator->deleteItems(identifiers, std::move(done)); });
    };
    // The answer succeeds but names the kept file as not deleted.
    const auto refused = remove({(*kept)->remoteIdentifier(), (*free)->remoteIdentifier()});
    ASSERT_FALSE(refused.has_value());
    // One refused item makes the whole call fail, although the server has deleted the other one.
    // The two checks below show this mixed state, so a caller must not read the failure as
    // "nothing was deleted".
    EXPECT_EQ(refused.error().kind(), SyncAPIError::Kind::forbidden) << refused.error().description();
    EXPECT_EQ(server.fileContent(userId, "/Locked/kept.txt"), "kept");
    EXPECT_FALSE(server.fileContent(userId, "/free.txt"));
    // An item the server no longer has is gone, as asked.
    const auto gone = remove({(*free)->remoteIdentifier()});
    // The file went with the call before, so this one finds nothing. For a deletion that is the
    // state asked for and counts as success.
    EXPECT_TRUE(gone.has_value()) << gone.error().description();

    // Refusals the answer names without a status fail the deletion too.
    emulator::FaultRule uncoded;
    // A scripted answer with status 200, an empty list of deleted items and one refusal that has a
    // message and an identifier but no code. The success of the request as a whole must not hide
    // it.
    uncoded.method = "POST";
    uncoded.pathPattern = "fs/delete";
    uncoded.status = 200;
    uncoded.body = JSONObject{{"done", JSONObject::array()},
                              {"failure", {{{"msg", "locked by the server"}, {"src", (*kept)->remoteIdentifier()}}}}}
                       .dump();
    uncoded.times = 1;
    server.injectFault(uncoded);
    const auto uncodedRefusal = remove({(*kept)->remoteIdentifier()});
    ASSERT_FALSE(uncodedRefusal.has_value());
    // With no code to choose a kind by, the server's message has to reach the error, where it is
    // the only hint at the cause.
    EXPECT_NE(uncodedRefusal.error().description().find("locked by the server"), std::string::npos)
        << uncodedRefusal.error().description();
}

TEST_F(SyncCommunicatorTest, ATokenThatExpiresMidListingFailsTheListing)
{
    // More than one page, so that the token can fail between two requests of the same listing.
    const std::string id = directoryWith("big", 5001);
    // The refresher reports that the token cannot be renewed. Otherwise the refused request would
    // be sent again with a new token and the listing could go on.
    refresher->answer = [](auto) { return common::Result<bool, api::APIError>(std::unexpected(api::APIError::unauthorized())); };
    // The first page is served; then the token no longer works.
    server.injectFault(answer({{"nmembers", 5001}, {"members", {member("g1", "good")}}}));
    // Without a limit, so a repeated request is refused too. The rule is injected second and takes
    // over once the one for the first page is used up.
    server.injectFault(answer(JSONObject::object(), std::nullopt, 401));
    const auto listed = list(id);
    ASSERT_FALSE(listed.has_value());
    // The member already collected from the first page is not handed over; the error is the result
    // of the whole listing.
    EXPECT_EQ(listed.error().kind(), SyncAPIError::Kind::unauthorized) << listed.error().description();
    // The engine must be able to tell this from a cancellation, so the conversion into its own
    // error is checked as well.
    EXPECT_EQ(sync::SyncResolverError::from(listed.error()).kind(), sync::SyncResolverError::Kind::apiError);
}

TEST_F(SyncCommunicatorTest, UploadsCreateReplaceAndFallBackToCreating)
{
    // Takes the name "a.txt", which the first three cases then meet.
    ASSERT_TRUE(upload("a.txt", "first", SyncItemExistBehavior::error).has_value());
    // For each case, the name asked for, the name the file ends up with, and how many PUT and POST
    // requests the upload may cause.
    struct Case {
        const char* name;
        SyncItemExistBehavior onExist;
        std::string file;
        std::string expectedName;
        std::size_t puts;
        std::size_t posts;
    };
    // The order matters: the first case creates "a (1).txt", which is why the second one gets "a
    // (2).txt". The third finds "a.txt" still there to be replaced, and the fourth uses a name
    // that no earlier case has created.
    const std::vector<Case> cases{
        // A new file is created, under a free name when the name is taken.
        {"error on a taken name", SyncItemExistBehavior::error, "a.txt", "a (1).txt", 0, 1},
        {"rename on a taken name", SyncItemExistBehavior::rename, "a.txt", "a (2).txt", 0, 1},
        // A replacement is a PUT; refused (no such file), it becomes a creating POST.
        {"override an existing file", SyncItemExistBehavior::override, "a.txt", "a.txt", 1, 0},
        {"override a missing file", SyncItemExistBehavior::override, "new.txt", "new.txt", 1, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Both counters are taken before each upload, so the cases can be compared one by one.
        const auto puts = server.callCount("PUT", "file");
        const auto posts = server.callCount("POST", "file");
        // Different for each case, so the content found on the server shows which upload wrote it.
        const std::string content = std::string("content of ") + testCase.name;
        const auto uploaded = upload(testCase.file, content, testCase.onExist);
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
        EXPECT_EQ((*uploaded)->name(), testCase.expectedName);
        // The date set by NewFile, which has to travel with the upload in each of the ways.
        EXPECT_EQ((*uploaded)->modificationTime(), common::Date(std::chrono::seconds(1'700'000'000)));
        EXPECT_EQ(server.fileContent(userId, "/" + testCase.expectedName), content);
        EXPECT_EQ(server.callCount("PUT", "file") - puts, testCase.puts);
        EXPECT_EQ(server.callCount("POST", "file") - posts, testCase.posts);
    }

    // A PUT that fails otherwise is not retried as a POST.
    emulator::FaultRule busy;
    // A busy server is a failure of the replacement and says nothing about whether the file
    // exists. A creating request after it would leave a second file beside the first.
    busy.method = "PUT";
    busy.pathPattern = "file";
    busy.status = 503;
    server.injectFault(busy);
    const auto posts = server.callCount("POST", "file");
    const auto refused = upload("a.txt", "x", SyncItemExistBehavior::override);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SyncAPIError::Kind::server);
    // The count is unchanged, so no creating request followed the refused one.
    EXPECT_EQ(server.callCount("POST", "file"), posts);
    server.clearFaults();

    // A full account refuses the upload.
    server.setQuota(userId, 1);
    // 4096 bytes against a quota of one byte. The server's refusal must arrive as its own kind, so
    // that the engine can tell a full account from other failures.
    const auto full = upload("big.bin", std::string(4096, 'x'), SyncItemExistBehavior::rename);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind(), SyncAPIError::Kind::insufficientStorage);
    EXPECT_FALSE(server.fileContent(userId, "/big.bin"));
}

// Uses its own completion and not the helper await, because it looks at the completion's lifetime:
// await keeps the box to itself and could not show whether a layer below still holds a copy.
TEST_F(SyncCommunicatorTest, EachWayOfAnUploadAnswersOnceAndLetsGoOfItsCompletion)
{
    // The completion travels down the layers and back by each way an upload
    // can take: it answers once, and once the answer is in nothing holds it.
    struct Case {
        const char* name;
        SyncItemExistBehavior onExist;
        std::string file;
        std::optional<int> putStatus; ///< a fault answering the PUT
        bool succeeds;
    };
    // The file that the replacing cases meet.
    ASSERT_TRUE(upload("kept.txt", "old", SyncItemExistBehavior::error).has_value());
    // The third case needs no fault: "missing.txt" does not exist, so the server itself refuses
    // the PUT and the upload goes on as a creation. The completion then has to pass through a
    // second request without being kept by the first.
    const std::vector<Case> cases{
        {"creating", SyncItemExistBehavior::rename, "new.txt", std::nullopt, true},
        {"replacing", SyncItemExistBehavior::override, "kept.txt", std::nullopt, true},
        {"replacing refused, then creating", SyncItemExistBehavior::override, "missing.txt", std::nullopt, true},
        {"replacing failing", SyncItemExistBehavior::override, "kept.txt", 503, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (testCase.putStatus) {
            emulator::FaultRule fault;
            fault.method = "PUT";
            fault.pathPattern = "file";
            fault.status = *testCase.putStatus;
            server.injectFault(fault);
        }
        // The completion captures the box by value, so the number of references to the box shows
        // how many copies of the completion are left.
        struct Box {
            std::mutex mutex;
            int calls = 0;
            bool succeeded = false;
        };
        auto box = std::make_shared<Box>();
        // Lives until the end of the round, which is after the wait below.
        const NewFile file(testCase.file, "content", sync::LocalItemParentUploadInfo::pid(rootId));
        communicator->uploadFile(file, testCase.onExist, [box](common::Result<ItemPointer, SyncAPIError> result) {
            std::lock_guard lock(box->mutex);
            ++box->calls;
            box->succeeded = result.has_value();
        });
        // Every copy of the completion is gone: no later answer can come.
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return box.use_count() == 1; }, std::chrono::seconds(60)));
        // Taken after the wait, so in the expected case nobody else is left to write. The lock
        // still matters when the wait ran out.
        std::lock_guard lock(box->mutex);
        // Checked only once no copy of the completion is left, which makes the number final and
        // not just a count so far.
        EXPECT_EQ(box->calls, 1);
        EXPECT_EQ(box->succeeded, testCase.succeeds);
        // Removes the fault of the last case and does nothing in the others.
        server.clearFaults();
    }
}

TEST_F(SyncCommunicatorTest, AParentGivenByItsLocalPathIsNeverDecoded)
{
    // A local folder whose name looks percent-encoded stays that name.
    auto encoded = await<ItemPointer>([&](auto done) {
        // The name is sent as it is. Decoded on the way it would become "a b", a different folder.
        communicator->createDirectory("a%20b", rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                      std::move(done));
    });
    ASSERT_TRUE(encoded.has_value()) << encoded.error().description();
    EXPECT_EQ((*encoded)->name(), "a%20b");
    // The target path gets a leading slash and loses a trailing one, and "." stands for the root:
    // "Photos/2021/" becomes "/Photos/2021". A percent sign is an ordinary character here.
    EXPECT_EQ(KorvanaSyncAPICommunicator::uploadTargetPath("a%20b"), "/a%20b");
    EXPECT_EQ(KorvanaSyncAPICommunicator::uploadTargetPath("Photos/2021/"), "/Photos/2021");
    EXPECT_EQ(KorvanaSyncAPICommunicator::uploadTargetPath("."), "/");

    // The parent is given by its local path and not by an identifier, so the communicator has to
    // derive the server's path itself.
    const auto uploaded = upload("x.txt", "inside", SyncItemExistBehavior::rename,
                                 sync::LocalItemParentUploadInfo::url("a%20b"));
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
    EXPECT_EQ(server.fileContent(userId, "/a%20b/x.txt"), "inside");
    // This is where the file would have gone if the parent's name had been decoded.
    EXPECT_FALSE(server.fileContent(userId, "/a b/x.txt"));
}

TEST_F(SyncCommunicatorTest, ACancelledRequestReachesTheEngineAsCanceled)
{
    // The file must exist, so that the download is ended by the cancel and not by a "not found".
    ASSERT_TRUE(upload("slow.txt", "slow content", SyncItemExistBehavior::rename).has_value());
    const auto id = (*metadata("/slow.txt"))->remoteIdentifier();
    emulator::FaultRule slow;
    slow.method = "GET";
    slow.pathPattern = "file";
    // Long enough that the answer cannot arrive before the cancel, and longer than the limit that
    // the test sets on the elapsed time below.
    slow.delay = std::chrono::seconds(20);
    server.injectFault(slow);

    const auto started = std::chrono::steady_clock::now();
    const auto target = folder / "slow.txt";
    const auto downloaded = await<void>([&](auto done) {
        // The handle is needed to cancel, so the call is made here and cancelled at once, while
        // await waits for the completion.
        auto request = communicator->downloadFile(id, target, nullptr, std::move(done));
        ASSERT_NE(request, nullptr);
        request->cancel();
    });
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().kind(), SyncAPIError::Kind::canceled) << downloaded.error().description();
    // 15 seconds is less than the 20 the server waits, so a call that ended in time was ended by
    // the cancel and not by the delayed answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    // Converted for the engine it is still a cancellation and not an API error, unlike the refused
    // token in the test of the listing.
    EXPECT_EQ(sync::SyncResolverError::from(downloaded.error()).kind(), sync::SyncResolverError::Kind::canceled);
    // A cancelled download leaves no file behind at its target, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(SyncCommunicatorTest, ReadsAndWritesOfOneFile)
{
    // One file goes through all the calls below in turn, so each step starts from what the step
    // before has left.
    const auto created = upload("notes.txt", "hello world", SyncItemExistBehavior::rename);
    ASSERT_TRUE(created.has_value());
    const std::string id = (*created)->remoteIdentifier();

    // The root by its empty path; a file by its identifier.
    const auto root = await<ItemWithHash>(
        [&](auto done) { communicator->directoryInfo(SyncAPIItemIdentifier::path(""), std::move(done)); });
    ASSERT_TRUE(root.has_value()) << root.error().description();
    // The empty path and "/" name the same item, since SetUp has looked up this identifier by "/".
    EXPECT_EQ((*root)->remoteIdentifier(), rootId);
    const auto info = await<ItemWithHash>(
        [&](auto done) { communicator->itemMetadata(SyncAPIItemIdentifier::pid(id), std::move(done)); });
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE((*info)->topLevelContentHash().empty());

    // Whole download into a new file, then in place into the existing one,
    // which keeps its identity.
    const auto target = folder / "notes.txt";
    // The inode numbers of the target after each round.
    std::vector<ino_t> identities;
    // The first round finds no file and creates it, the second finds the file of the first.
    for (int round = 0; round < 2; ++round) {
        const auto downloaded =
            await<void>([&](auto done) { communicator->downloadFile(id, target, nullptr, std::move(done)); });
        ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
        // Read in binary mode and in full, so added or lost bytes would show.
        std::ifstream in(target, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello world");
        struct stat status {};
        ASSERT_EQ(::stat(target.c_str(), &status), 0);
        identities.push_back(status.st_ino);
    }
    // The same inode means that the second download wrote into the file that was there. A new file
    // renamed over it would have another inode.
    EXPECT_EQ(identities[0], identities[1]);

    // The content hashes of the file's blocks.
    const auto hashes = await<std::shared_ptr<const sync::SyncFileContentHashContainer>>(
        [&](auto done) { communicator->fileHash(id, 0, std::nullopt, std::move(done)); });
    ASSERT_TRUE(hashes.has_value()) << hashes.error().description();
    // The hash at the top of the block hashes is the same one that the item's metadata carries,
    // which ties the two answers together.
    EXPECT_EQ((*hashes)->topLevelHash.string, (*info)->topLevelContentHash());

    // Truncate, then a new modification time by identifier and by path.
    const common::Date date(std::chrono::seconds(1'650'000'000));
    const auto truncated = await<ItemPointer>([&](auto done) { communicator->truncateFile(id, 5, date, std::move(done)); });
    ASSERT_TRUE(truncated.has_value()) << truncated.error().description();
    // Cutting "hello world" to 5 bytes leaves "hello"; both the returned item and the content on
    // the server have to show it.
    EXPECT_EQ((*truncated)->size(), 5);
    EXPECT_EQ(server.fileContent(userId, "/notes.txt"), "hello");
    const common::Date later(std::chrono::seconds(1'700'000'123));
    // Both ways of naming the item go to the same file. The time is read back from the server by
    // path each time, not taken from the call's own answer.
    for (const auto& identifier : {SyncAPIItemIdentifier::pid(id), SyncAPIItemIdentifier::path("/notes.txt")}) {
        ASSERT_TRUE(await<void>([&](auto done) { communicator->updateModifiedTime(later, identifier, std::move(done)); }));
        EXPECT_EQ((*metadata("/notes.txt"))->modificationTime(), later);
    }

    // Rename, move, copy, delete; names go composed.
    const std::string decomposed = "Cafe\xCC\x81.txt";
    // The new name has the letter e followed by a combining accent. It arrives as the single
    // letter that stands for both, in two UTF-8 bytes, so names that look alike are also equal
    // byte for byte.
    const auto renamed = await<ItemPointer>([&](auto done) {
        communicator->renameFile(id, decomposed, std::nullopt, SyncItemExistBehavior::error, std::move(done));
    });
    ASSERT_TRUE(renamed.has_value()) << renamed.error().description();
    EXPECT_EQ((*renamed)->name(), "Caf\xC3\xA9.txt");
    const auto archive = await<ItemPointer>([&](auto done) {
        communicator->createDirectory("Archive", rootId, common::Date{}, common::Date{}, SyncItemExistBehavior::error,
                                      std::move(done));
    });
    ASSERT_TRUE(archive.has_value());
    // Moved into another folder and renamed in the same call; the identifier stays the same and is
    // used again below.
    const auto moved = await<ItemPointer>([&](auto done) {
        communicator->moveFile(id, (*archive)->remoteIdentifier(), "moved.txt", std::nullopt, std::nullopt,
                               SyncItemExistBehavior::error, std::move(done));
    });
    ASSERT_TRUE(moved.has_value()) << moved.error().description();
    EXPECT_EQ(server.fileContent(userId, "/Archive/moved.txt"), "hello");
    const auto copies = await<std::vector<ItemPointer>>([&](auto done) {
        // Copies the moved file back into the root. The name "moved.txt" is free there, so the
        // copy keeps it.
        communicator->copyItems({id}, rootId, SyncItemExistBehavior::rename, std::move(done));
    });
    ASSERT_TRUE(copies.has_value()) << copies.error().description();
    ASSERT_EQ(copies->size(), 1U);
    EXPECT_EQ(server.fileContent(userId, "/moved.txt"), "hello");
    ASSERT_TRUE(await<void>([&](auto done) {
        // Deletes the folder with the moved file in it and the copy in the root, in one call.
        communicator->deleteItems({(*archive)->remoteIdentifier(), (*copies)[0]->remoteIdentifier()}, std::move(done));
    }));
    EXPECT_FALSE(server.fileContent(userId, "/Archive/moved.txt"));
    EXPECT_FALSE(server.fileContent(userId, "/moved.txt"));
    const auto gone = await<ItemWithHash>(
        [&](auto done) { communicator->itemMetadata(SyncAPIItemIdentifier::pid(id), std::move(done)); });
    ASSERT_FALSE(gone.has_value());
    // The file was not named in the deletion; it went with its folder, so its identifier is
    // unknown from now on.
    EXPECT_EQ(gone.error().kind(), SyncAPIError::Kind::notFound);
}

TEST_F(SyncCommunicatorTest, DownloadProgressReachesTheEngine)
{
    // 3 MiB and 17 bytes, so that the last piece of the transfer is not a full one for any block
    // size that is a larger power of two.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats every 251 bytes. That is odd and so never lines up with blocks of a
        // power of two, which means that swapped or repeated blocks change the content.
        content[i] = static_cast<char>(i * 13 % 251);
    }
    const auto created = upload("large.bin", content, SyncItemExistBehavior::rename);
    ASSERT_TRUE(created.has_value());

    // Reports and the answer both come on the main queue, the reports by the
    // REST client and the answer by the facade; the last report may trail
    // the answer.
    struct Reports {
        // Guards the list against the completion and the checks using it at the same time.
        std::mutex mutex;
        std::vector<sync::TransferProgress> seen;
    };
    // Shared with the progress callback, because a report can come after the download has been
    // answered.
    auto reports = std::make_shared<Reports>();
    const auto target = folder / "large.bin";
    const auto downloaded = await<void>([&](auto done) {
        communicator->downloadFile(
            (*created)->remoteIdentifier(), target,
            [reports](const sync::TransferProgress& progress) {
                std::lock_guard lock(reports->mutex);
                reports->seen.push_back(progress);
            },
            std::move(done));
    });
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
    const auto total = static_cast<std::int64_t>(content.size());
    // The answer alone does not mean that all reports are in, so the loop is pumped until the last
    // one shows the full size.
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
            std::lock_guard lock(reports->mutex);
            return !reports->seen.empty() && reports->seen.back().completedUnitCount == total;
        },
        std::chrono::seconds(30)));
    std::lock_guard lock(reports->mutex);
    ASSERT_FALSE(reports->seen.empty());
    for (std::size_t i = 0; i < reports->seen.size(); ++i) {
        // Each report carries the full size from the start, so a display can work out a share from
        // the first one on.
        EXPECT_EQ(reports->seen[i].totalUnitCount, total) << "report " << i;
        if (i > 0) {
            // Equal counts are allowed, a step back is not.
            EXPECT_GE(reports->seen[i].completedUnitCount, reports->seen[i - 1].completedUnitCount) << "report " << i;
        }
    }
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

/// Takes a streamed body: the pieces of the current answer, in order.
class CollectingSink final : public sync::DownloadBodySink {
public:
    // An empty path, as this sink keeps the body in memory and has no file to offer.
    std::filesystem::path file() const override { return {}; }
    // Called when an answer begins. What was collected before belongs to an earlier answer and is
    // dropped; otherwise a repeated request would leave both bodies one after the other.
    void restart() override
    {
        std::lock_guard lock(mutex);
        bytes.clear();
        ++restarts;
    }
    bool receive(std::span<const std::uint8_t> piece) override
    {
        // The pieces may arrive on another thread than the one on which the test reads the bytes,
        // so both take the lock.
        std::lock_guard lock(mutex);
        // Refuses the first piece that would take the total over the limit and keeps none of it.
        // With a limit of 1048576, pieces are accepted up to exactly that many bytes.
        if (refuseAfter && bytes.size() + piece.size() > *refuseAfter) {
            return false;
        }
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    }

    std::mutex mutex;
    std::string bytes;
    int restarts = 0;
    // Empty means that every piece is taken.
    std::optional<std::size_t> refuseAfter;
};

TEST_F(SyncCommunicatorTest, AStreamedBodyReachesTheSinkWholeInOrderAndProgressOnTheMainQueue)
{
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The factor and the odd length of 253 differ from those of the progress test; again the
        // pattern does not line up with blocks of a power of two.
        content[i] = static_cast<char>(i * 7 % 253);
    }
    const auto created = upload("streamed.bin", content, SyncItemExistBehavior::rename);
    ASSERT_TRUE(created.has_value());
    const std::string id = (*created)->remoteIdentifier();

    // Atomic because the callback writes while the test may be reading, and because the test has
    // to notice a callback on another thread.
    struct Reports {
        std::atomic<int> count{0};
        std::atomic<bool> offTheMainThread{false};
    };
    auto reports = std::make_shared<Reports>();
    auto sink = std::make_shared<CollectingSink>();
    const auto downloaded = await<void>([&](auto done) {
        communicator->downloadFileStreamed(
            id, sink,
            [reports](const sync::TransferProgress&) {
                ++reports->count;
                // Remembers a single wrong call for good, so one report off the main thread is
                // enough to fail the test.
                if (!platform::isMainThread()) {
                    reports->offTheMainThread = true;
                }
            },
            std::move(done));
    });
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
    {
        // The lock ends with this block, before the main loop is pumped again below.
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->bytes, content);
        // At least once, since the beginning of the first answer is announced in the same way as
        // that of a repeated one. More than one is allowed as long as the bytes are right.
        EXPECT_GE(sink->restarts, 1);
    }
    // A report can trail the answer, so the test gives it time to arrive before checking where the
    // reports ran.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return reports->count.load() > 0; }, std::chrono::seconds(30)));
    EXPECT_FALSE(reports->offTheMainThread.load());

    // A sink that refuses ends the transfer with a failure, never a success.
    auto refusing = std::make_shared<CollectingSink>();
    // A third of the file, so the refusal comes in the middle of the transfer and not at its end.
    refusing->refuseAfter = 1024 * 1024;
    const auto refused = await<void>(
        [&](auto done) { communicator->downloadFileStreamed(id, refusing, nullptr, std::move(done)); });
    // Only the failure is required here, not its kind.
    EXPECT_FALSE(refused.has_value());

    // A file the server does not have: "not found", and no body reaches the sink.
    auto unknown = std::make_shared<CollectingSink>();
    const auto missing = await<void>(
        [&](auto done) { communicator->downloadFileStreamed("no-such-file", unknown, nullptr, std::move(done)); });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), SyncAPIError::Kind::notFound) << missing.error().description();
    std::lock_guard lock(unknown->mutex);
    // The server's refusal has a body of its own, and that text must not be taken for the content
    // of the file.
    EXPECT_TRUE(unknown->bytes.empty());
}

TEST_F(SyncCommunicatorTest, CopyAnswersWithoutAUsableListFail)
{
    ASSERT_TRUE(upload("c.txt", "copy me", SyncItemExistBehavior::rename).has_value());
    const std::string id = (*metadata("/c.txt"))->remoteIdentifier();
    // An entry without hashes. For a copy that is enough, while a listing would take such a member
    // as unusable.
    const JSONObject readable{{"id", "x1"}, {"name", "c (1).txt"}, {"path", "/c (1).txt"}, {"type", "file"},
                              {"writable", true}, {"readable", true}};
    struct Case {
        const char* name;
        JSONObject body;
        // The number of items expected, or empty when the whole call has to fail.
        std::optional<std::size_t> items;
    };
    // An empty list and an absent list are two different answers: the first says that nothing was
    // copied and succeeds with no items, the second cannot be understood and fails.
    const std::vector<Case> cases{
        {"no list", JSONObject{{"failed", JSONObject::array()}}, std::nullopt},
        {"an empty answer", JSONObject::object(), std::nullopt},
        {"an empty list", JSONObject{{"done", JSONObject::array()}}, 0},
        // Unreadable entries of a copy are left out; the readable ones count.
        {"one unreadable entry", JSONObject{{"done", {readable, JSONObject{{"id", "x2"}}}}}, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        server.clearFaults();
        emulator::FaultRule rule;
        // The real copy does not take place: the rule answers in place of the server with the body
        // of the case.
        rule.method = "POST";
        rule.pathPattern = "fs/copy";
        rule.status = 200;
        rule.body = testCase.body.dump();
        server.injectFault(rule);
        const auto copies = await<std::vector<ItemPointer>>([&](auto done) {
            communicator->copyItems({id}, rootId, SyncItemExistBehavior::rename, std::move(done));
        });
        if (testCase.items) {
            ASSERT_TRUE(copies.has_value()) << copies.error().description();
            // With one readable and one unreadable entry the call succeeds with one item, so its
            // size may be less than the number of entries in the answer.
            EXPECT_EQ(copies->size(), *testCase.items);
        } else {
            ASSERT_FALSE(copies.has_value());
            EXPECT_EQ(copies.error().message(), "Cannot find copied / moved item");
        }
    }
}

// A creation whose body is a part of a local file sends it from the file:
// more bytes than any buffer holds arrive whole, as a POST and as a PUT
// turned into a POST, and nothing past the part's end.
TEST_F(SyncCommunicatorTest, ACreationBodyTakenFromAPartOfAFileArrivesWhole)
{
    // The process identifier keeps runs that take place at the same time from using the same
    // folder.
    const auto partFolder = std::filesystem::temp_directory_path() / ("korvana-part-" + std::to_string(::getpid()));
    std::filesystem::create_directories(partFolder);
    const auto path = partFolder / "large.bin";
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The second term grows by one every 4096 bytes and shifts the pattern from block to
        // block, so that a block sent twice or in the wrong place changes the content.
        content[i] = static_cast<char>((i * 131 + i / 4096) % 251);
    }
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // on disk before an upload reads it.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    // Exactly 3 MiB. The last 17 bytes of the file lie past the end of the part and must not be
    // sent.
    const std::uint64_t sent = content.size() - 17;

    // The first behaviour creates the file with one POST. The second tries a PUT, which is refused
    // as the file does not exist, and then has to read the same part from its beginning again for
    // the POST.
    for (const auto onExist : {SyncItemExistBehavior::error, SyncItemExistBehavior::override}) {
        const std::string name = onExist == SyncItemExistBehavior::error ? "posted.bin" : "put.bin";
        SCOPED_TRACE(name);
        // The content in memory is empty, so a file that arrives with any bytes at all got them
        // from the part.
        NewFile file(name, "", sync::LocalItemParentUploadInfo::pid(rootId));
        file.part = sync::UploadFilePart{path, 0, sent};
        const auto uploaded =
            await<ItemPointer>([&](auto done) { communicator->uploadFile(file, onExist, std::move(done)); });
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
        EXPECT_EQ((*uploaded)->size(), static_cast<std::int64_t>(sent));
        // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 3 MiB.
        EXPECT_TRUE(server.fileContent(userId, "/" + name) == content.substr(0, sent));
    }
    std::filesystem::remove_all(partFolder);
}

TEST_F(SyncCommunicatorTest, QuotaIsAskedOnlyForLargeUploads)
{
    constexpr std::uint64_t MiB = 1024 * 1024;
    // The account's quota, the size of the file and of the whole upload, the refusal expected if
    // any, and whether the server may be asked at all.
    struct Case {
        std::uint64_t quota;
        std::uint64_t fileSize;
        std::uint64_t total;
        std::optional<SyncAPIError::Kind> refusal;
        bool asksServer;
    };
    // The server is asked only when both the file and the total reach 10 MiB, so the first two
    // cases pass although their quota of 1 MiB is far too small. Beyond that the total and a
    // reserve have to fit, the greater of 10 MiB and 5 % of the total. For 400 MiB the reserve is
    // 20 MiB, so 419 MiB are not enough.
    const std::vector<Case> cases{
        {1 * MiB, 10 * MiB - 1, 100 * MiB, std::nullopt, false},
        {1 * MiB, 20 * MiB, 10 * MiB - 1, std::nullopt, false},
        {1000 * MiB, 20 * MiB, 30 * MiB, std::nullopt, true},
        // 30 MiB need 40 MiB free (10 MiB over the size beats 5 % over it).
        {40 * MiB + 1, 20 * MiB, 30 * MiB, std::nullopt, true},
        {40 * MiB - 1, 20 * MiB, 30 * MiB, SyncAPIError::Kind::insufficientStorage, true},
        // 400 MiB need 420 MiB free (5 % over the size).
        {419 * MiB, 400 * MiB, 400 * MiB, SyncAPIError::Kind::insufficientStorage, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.quota);
        server.setQuota(userId, testCase.quota);
        // The quota is read through a "meta" request, so this counter tells whether the server was
        // asked.
        const auto asked = server.callCount("GET", "meta");
        const auto allowed = await<void>([&](auto done) {
            communicator->isEnoughQuotaAvailableForUpload(testCase.fileSize, testCase.total, std::move(done));
        });
        EXPECT_EQ(allowed.has_value(), !testCase.refusal);
        if (testCase.refusal) {
            EXPECT_EQ(allowed.error().kind(), *testCase.refusal);
        }
        // Compares only whether there was a request, not how many.
        EXPECT_EQ(server.callCount("GET", "meta") > asked, testCase.asksServer);
    }
}

TEST_F(SyncCommunicatorTest, TheCurrentQuotaIsTheUsersZone)
{
    server.setQuota(userId, 1000);
    // 300 bytes used of 1000 have to show up below as 700 free.
    ASSERT_TRUE(upload("q.txt", std::string(300, 'q'), SyncItemExistBehavior::error));
    // A quota manager of its own on the shared facade, since the communicator does not give out
    // the one it was built with.
    KvQuotaManager quotaManager(facade);
    // The answer arrives on the business processing queue, not the main one;
    // the box outlives a test that gave up waiting.
    struct Box {
        std::mutex mutex;
        std::optional<BusinessResult<Quota>> answer;
    };
    auto box = std::make_shared<Box>();
    // The helper await cannot be used here: it expects the sync engine's error type, while this
    // call answers with the business layer's.
    quotaManager.currentQuota([box](BusinessResult<Quota> result) {
        std::lock_guard lock(box->mutex);
        box->answer = std::move(result);
    });
    // The answer does not need the main loop, but pumping it lets the other work of the request go
    // on while the test waits.
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
            std::lock_guard lock(box->mutex);
            return box->answer.has_value();
        },
        std::chrono::seconds(30)));
    std::lock_guard lock(box->mutex);
    // Read under the lock, by reference to the value in the box that the completion has filled.
    const auto& answer = box->answer;
    ASSERT_TRUE(answer->has_value()) << answer->error().description();
    EXPECT_EQ((*answer)->overall, 1000);
    EXPECT_EQ((*answer)->used, 300);
    EXPECT_EQ((*answer)->free, 700);
}

TEST_F(SyncCommunicatorTest, AuthenticationRefreshAndToken)
{
    // A token that is absent becomes an empty text, which does not start with the prefix, so the
    // check fails without a separate test for it.
    EXPECT_EQ(communicator->bearerAccessToken().value_or("").rfind("Bearer ", 0), 0U);
    // Runs one refresh and returns its flag; a refresh that does not answer within 30 seconds is
    // recorded as a failure and counts as false.
    auto refreshed = [&] {
        std::optional<bool> flag;
        communicator->refreshAuthentication([&](bool value) { flag = value; });
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return flag.has_value(); }, std::chrono::seconds(30)));
        return flag.value_or(false);
    };
    // With the server answering as usual the authentication is confirmed.
    EXPECT_TRUE(refreshed());
    emulator::FaultRule dropped;
    dropped.pathPattern = "user/me";
    // The connection breaks before there is an answer. That says nothing about the token, so the
    // user still counts as authenticated and the refresh gives true.
    dropped.dropConnection = true;
    server.injectFault(dropped);
    EXPECT_TRUE(refreshed());
    server.clearFaults();
    // Now the token can no longer be renewed either, so the refusal below stands and is not
    // overcome by a new token.
    refresher->answer = [](auto) { return common::Result<bool, api::APIError>(std::unexpected(api::APIError::unauthorized())); };
    emulator::FaultRule refused;
    refused.pathPattern = "user/me";
    refused.status = 401;
    server.injectFault(refused);
    // Only a refusal by the server together with a failed renewal ends the authentication.
    EXPECT_FALSE(refreshed());
}


// ---------------------------------------------------------------- decoded answers

template <class T>
std::string describedAnswer(const common::Result<T, SyncAPIError>& result)
{
    // Turns a result into one text, so that an expected answer can be written down as a single
    // string: "error" and the description, or the item with its fields.
    if (!result) {
        return "error " + result.error().description();
    }
    // Decided at compile time, because each branch compiles only for its own kind of value: a
    // vector of items or a pointer to one.
    if constexpr (std::is_same_v<T, RemoteListingItems>) {
        // The number of items comes first, then each item on its own line with two spaces before
        // it, so an empty listing reads "0 items".
        std::string text = std::to_string(result->size()) + " items";
        for (const auto& item : *result) {
            text += "\n  " + testing::describedItem(*item);
        }
        return text;
    } else {
        // The first star takes the value out of the result, the second follows the item pointer.
        return testing::describedItem(**result);
    }
}

/// `text` with its one occurrence of `from` replaced by `to`.
std::string replacedInAnswer(std::string text, const std::string& from, const std::string& to)
{
    // Finds the first match only. In the recorded file the encoded file name occurs in the name
    // and again in the path; the name comes first, so patches that look for it change the name and
    // leave the path alone.
    const auto at = text.find(from);
    // Guards the cases against a change in the recorded texts: a patch that no longer applies is
    // reported here, instead of testing the unchanged answer under the name of a broken one.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

/// A listing of the members' texts, announcing `announced` of them.
std::string listingOf(const std::vector<std::string>& members, const std::string& announced)
{
    // The count is passed as text and written after the members, as in
    // {"members":[a,b],"nmembers":2}. A decoder that reads from front to back therefore meets the
    // members before it knows how many are announced.
    std::string text = R"({"members":[)";
    for (std::size_t index = 0; index < members.size(); ++index) {
        // A comma goes before each member but the first, so one member gives no comma at all.
        text += (index > 0 ? "," : "") + members[index];
    }
    return text + R"(],"nmembers":)" + announced + "}";
}

/// Arrays nested `levels` deep.
std::string nestedAnswerArrays(std::size_t levels)
{
    // Three levels give "[[[]]]": the innermost array is empty and counts as a level.
    return std::string(levels, '[') + std::string(levels, ']');
}

// The answers of "meta", "dir" and uploads, as the server gave them and odd
// ones (malformed text, wrong types, nulls, huge numbers, odd bytes and
// escapes, hostile nesting), decode to what the engine got before their
// decoding was reworked: the expected texts were taken from the code of
// that time.
TEST_F(SyncCommunicatorTest, AnswersDecodeToTheSameItemsAndErrorsAsBefore)
{
    enum class Call { metadata, directoryInfo, listing, upload };
    // Initialised by position from the table; the status comes last so that the many successful
    // answers can leave it out.
    struct Case {
        const char* name;
        // Selects the request, the rule that answers it and the way its result is described, all
        // in the loop below.
        Call call;
        // The bytes of the answer exactly as they are sent, so they can also be malformed. Most
        // are a recorded answer with one place replaced. Where a hexadecimal escape is followed by
        // a character that could be read as part of it, the literal is split in two, as in "\xC3"
        // "\xA9".
        std::string body;
        std::string expected;
        // Success unless the case says otherwise. Some refusals come with this status too and are
        // recognised by the body alone.
        int status = 200;
    };
    // Rules the table pins: broken JSON fails the whole answer, wherever it stands; a wrong
    // optional field is dropped, while a wrong required one fails the item. Of two equal keys the
    // last counts. A size is kept only as an integer from 0 to 9223372036854775807; a time may
    // have a fraction, but doubles near 1.7e18 lie 256 apart, so 1700000123.25 ends in 249999872.
    // A code and a message together are a refusal, either alone is not. 511 nested arrays inside
    // the item pass, 512 do not.
    const std::vector<Case> cases{
        {"recorded meta of a directory", Call::metadata, testing::recordedDirectory,
         R"(id=1002 parent=1001 name=Photos été type=1 path=/Photos été size=12288 mtime=1700000000000000000 writable=1 readable=1 teamfolder=0 nhash=89b766cb0802cdf2ac670123c726d5e5cea17dd1 chash=8602fc45d0016e5604c530599fd50b0db2a017af mhash=27259c54945109fc00cede6f23c00d6d6cdc5008 mohash=(none))"},
        {"recorded meta of a file", Call::metadata, testing::recordedFile,
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"recorded meta of the root", Call::metadata, testing::recordedRoot,
         R"(id=1001 parent=(none) name=root type=1 path=/ size=12288 mtime=1797676682000000000 writable=1 readable=1 teamfolder=0 nhash=dc76e9f0c0006e8f919e0c515c66dbba3982f785 chash=ad28989a6452785205940ec8c395187b1f7c67b7 mhash=f3a9e439a893c56c60e4203166e941bea1cadb3a mohash=(none))"},
        {"recorded directory information", Call::directoryInfo, testing::recordedDirectory,
         R"(id=1002 parent=1001 name=Photos été type=1 path=/Photos été size=12288 mtime=1700000000000000000 writable=1 readable=1 teamfolder=0 nhash=89b766cb0802cdf2ac670123c726d5e5cea17dd1 chash=8602fc45d0016e5604c530599fd50b0db2a017af mhash=27259c54945109fc00cede6f23c00d6d6cdc5008 mohash=(none))"},
        {"recorded listing", Call::listing, testing::recordedListing,
         R"(3 items)" "\n" R"(  id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))" "\n" R"(  id=1006 parent=1002 name=file 2 café.txt type=0 path=/Photos été/file 2 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=682fc89feb66bc3f840b1017442470ddd1dbaaa8 chash=3e727846ec8e89aabcc9161b050361f58884b644 mhash=a6be6b80d97680be3d36fded1f2520e2427ab242 mohash=(none))" "\n" R"(  id=1008 parent=1002 name=file 3 café.txt type=0 path=/Photos été/file 3 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=bbcd27e81a48e0c5279c6ae046d4ba85efd022b2 chash=d182d97e5a6b8e2d1acbdba81a32bebe81f2e0e7 mhash=85fbded2eba0aef525fc5083ad124c8540bf2b05 mohash=(none))"},
        {"recorded upload", Call::upload, testing::recordedUpload,
         R"(id=1006 parent=1002 name=file 2 café.txt type=0 path=/Photos été/file 2 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0)"},
        {"recorded refusal", Call::metadata, R"({"code":"404","msg":"Not Found: no item at /nothere"})",
         R"(error notFound)", 404},
        {"recorded refused token", Call::metadata, R"({"error":"invalid_token","error_description":"The access token is invalid or has expired"})",
         R"(error notFound)", 401},
        {"refusal inside a success", Call::metadata, R"({"code":"404","msg":"Not Found: no item at /nothere"})",
         R"(error notFound)"},
        {"item with an error entry", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"error\":\"boom\"}"),
         R"(error unknown(boom))"},
        {"item with a failure list", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"failure\":[{\"code\":\"403\",\"msg\":\"no\"}]}"),
         R"(error unknown(forbidden))"},
        {"item with a failed list", Call::upload, replacedInAnswer(testing::recordedUpload, "\"writable\":true}", "\"writable\":true,\"failed\":[{\"error\":\"quota\"}]}"),
         R"(error unknown(unknown(httpStatusCode: nil, description: quota)))"},
        {"item with a message without code", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"msg\":\"hello\"}"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"item with a code without message", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"code\":\"500\"}"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"listing with an error entry", Call::listing, R"({"error":"later","members":[],"nmembers":0})",
         R"(error unknown(later))"},
        {"empty answer", Call::metadata, std::string(),
         R"(error unprocessableEntity(response is of an unknown format))"},
        {"empty object", Call::metadata, R"({})",
         R"(error deserialization({}, Cannot find all required hashes))"},
        {"null", Call::metadata, R"(null)",
         R"(error unprocessableEntity(response is of an unknown format))"},
        {"a number", Call::metadata, R"(5)",
         R"(error unprocessableEntity(response is of an unknown format))"},
        {"a text", Call::metadata, R"("item")",
         R"(error unprocessableEntity(response is of an unknown format))"},
        {"a list of the item", Call::metadata, "[" + testing::recordedFile + "]",
         R"(error unprocessableEntity(response is of an unknown format))"},
        {"trailing garbage", Call::metadata, testing::recordedFile + "x",
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"a second value", Call::metadata, testing::recordedFile + testing::recordedFile,
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"trailing white space", Call::metadata, testing::recordedFile + " \r\n\t",
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"white space everywhere", Call::metadata, R"( { "chash" : "c" , "id":"7",)" "\t\n" R"("mhash":"m","mtime" :1,"name":"n","nhash":"h","path":"/n","readable":true,"type":"file","writable":false } )",
         R"(id=7 parent=(none) name=n type=0 path=/n size=(none) mtime=1000000000 writable=0 readable=1 teamfolder=0 nhash=h chash=c mhash=m mohash=(none))"},
        {"trailing comma", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,}"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"missing comma", Call::metadata, replacedInAnswer(testing::recordedFile, "\"id\":\"1004\",", "\"id\":\"1004\" "),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"missing colon", Call::metadata, replacedInAnswer(testing::recordedFile, "\"id\":\"1004\"", "\"id\" \"1004\""),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"cut short", Call::metadata, testing::recordedFile.substr(0, 100),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"byte-order mark", Call::metadata, "\xEF\xBB\xBF" + testing::recordedFile,
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"half a byte-order mark", Call::metadata, "\xEF\xBB" + testing::recordedFile,
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name in raw UTF-8", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.txt\","),
         R"(id=1004 parent=1002 name=café € 😀.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"name with an overlong encoding", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xC0\xAF.txt\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with an encoded surrogate", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xED\xA0\x80.txt\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with a stray continuation byte", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\x80.txt\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name cut in a sequence", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xE2\x82\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name beyond U+10FFFF", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xF4\x90\x80\x80\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"byte above the text's range outside a text", Call::metadata, replacedInAnswer(testing::recordedFile, "\"id\":\"1004\"", "\"id\":\xC3\xA9"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with simple escapes", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"tab\\there \\\"quoted\\\" back\\\\slash \\b\\f\\n\\r\""),
         "id=1004 parent=1002 name=tab\there \"quoted\" back\\slash \x08\x0C\n\r type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none)"},
        {"name with an escaped slash", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"a\\/b\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"a/b","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Invalid name))"},
        {"name with a unicode escape", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"caf\\u00e9 \\u20AC\""),
         R"(id=1004 parent=1002 name=café € type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"name with a surrogate pair", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"smile \\ud83d\\ude00\""),
         R"(id=1004 parent=1002 name=smile 😀 type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"name with a lone surrogate", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"lone \\ud800 x\""),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with an escaped NUL", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"a\\u0000b\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"a\u0000b","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Invalid name))"},
        {"name with an unknown escape", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"a\\qb\""),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with a raw tab", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"a\tb\""),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with a raw NUL", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201", std::string("a\0b", 3)),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with DEL", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"a\x7F" "\""),
         "id=1004 parent=1002 name=a\x7F type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none)"},
        {"name in Latin-1 escapes", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"caf%E9\""),
         R"(id=1004 parent=1002 name=café type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"name with a malformed escape", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"100%zz\""),
         R"(id=1004 parent=1002 name=100%zz type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"name decoding to a slash", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"a%2Fb\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"a%2Fb","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Invalid name))"},
        {"name ..", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"..\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"..","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Invalid name))"},
        {"empty name", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "\"\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Invalid name))"},
        {"name null", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "null"),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":null,"nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"name a number", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "7"),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":7,"nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"name an object", Call::metadata, replacedInAnswer(testing::recordedFile, "\"file%201%20caf%C3%A9.txt\"", "{\"a\":[1,{\"b\":null}]}"),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":{"a":[1,{"b":null}]},"nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"name given twice", Call::metadata, replacedInAnswer(testing::recordedFile, "\"readable\":true", "\"readable\":true,\"name\":\"second\""),
         R"(id=1004 parent=1002 name=second type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"key with an escape", Call::metadata, replacedInAnswer(testing::recordedFile, "\"id\":\"1004\"", "\"i\\u0064\":\"1004\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"key in UTF-8", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"caf\xC3" "\xA9" "\":1}"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"path below root", Call::metadata, replacedInAnswer(testing::recordedFile, "\"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt\"", "\"root/a/b.txt\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=a/b.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"path root alone", Call::metadata, replacedInAnswer(testing::recordedFile, "\"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt\"", "\"root\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path= size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"relative path", Call::metadata, replacedInAnswer(testing::recordedFile, "\"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt\"", "\"a//b/\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=a//b/ size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"path leaving the root", Call::metadata, replacedInAnswer(testing::recordedFile, "\"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt\"", "\"/a/../../etc\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/a/../../etc","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Invalid path))"},
        {"empty identifier", Call::metadata, replacedInAnswer(testing::recordedFile, "\"id\":\"1004\"", "\"id\":\"\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"identifier a number", Call::metadata, replacedInAnswer(testing::recordedFile, "\"id\":\"1004\"", "\"id\":1004"),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":1004,"mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"no identifier", Call::metadata, replacedInAnswer(testing::recordedFile, "\"id\":\"1004\",", ""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"parent null", Call::metadata, replacedInAnswer(testing::recordedFile, "\"parent_id\":\"1002\"", "\"parent_id\":null"),
         R"(id=1004 parent=(none) name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"no parent", Call::metadata, replacedInAnswer(testing::recordedFile, "\"parent_id\":\"1002\",", ""),
         R"(id=1004 parent=(none) name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"type symlink", Call::metadata, replacedInAnswer(testing::recordedFile, "\"type\":\"file\"", "\"type\":\"symlink\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=2 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"type unknown", Call::metadata, replacedInAnswer(testing::recordedFile, "\"type\":\"file\"", "\"type\":\"socket\""),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"socket","writable":true}, Missing requirements))"},
        {"writable null", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true", "\"writable\":null"),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":null}, Missing requirements))"},
        {"readable a number", Call::metadata, replacedInAnswer(testing::recordedFile, "\"readable\":true", "\"readable\":1"),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":1,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"teamfolder true", Call::metadata, replacedInAnswer(testing::recordedFile, "\"teamfolder\":false", "\"teamfolder\":true"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=1 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"teamfolder a text", Call::metadata, replacedInAnswer(testing::recordedFile, "\"teamfolder\":false", "\"teamfolder\":\"true\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"no hashes", Call::metadata, replacedInAnswer(testing::recordedFile, "\"chash\":\"79306b09b5d59a1b778c90b73a654e75cc2db135\",", ""),
         R"(error deserialization({"id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Cannot find all required hashes))"},
        {"hash null", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mhash\":\"d022f5230e1a8caf52705f6e7a022e7c58c0f208\"", "\"mhash\":null"),
         R"(error deserialization({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":null,"mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Cannot find all required hashes))"},
        {"meta-only hash", Call::metadata, replacedInAnswer(testing::recordedFile, "\"nhash\"", "\"mohash\":\"mo\",\"nhash\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=mo)"},
        {"meta-only hash a number", Call::metadata, replacedInAnswer(testing::recordedFile, "\"nhash\"", "\"mohash\":5,\"nhash\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"upload without hashes", Call::upload, replacedInAnswer(testing::recordedUpload, "\"chash\":\"3e727846ec8e89aabcc9161b050361f58884b644\",", ""),
         R"(id=1006 parent=1002 name=file 2 café.txt type=0 path=/Photos été/file 2 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0)"},
        {"upload without a name", Call::upload, replacedInAnswer(testing::recordedUpload, "\"name\":\"file%202%20caf%C3%A9.txt\",", ""),
         R"(error deserialization({"chash":"3e727846ec8e89aabcc9161b050361f58884b644","id":"1006","mhash":"a6be6b80d97680be3d36fded1f2520e2427ab242","mime_type":"application/octet-stream","mtime":1700000123,"nhash":"682fc89feb66bc3f840b1017442470ddd1dbaaa8","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%202%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}, Missing requirements))"},
        {"size zero", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":0"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=0 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size minus zero", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":-0"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=0 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size negative", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":-1"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size the largest signed", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":9223372036854775807"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=9223372036854775807 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size beyond the largest signed", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":9223372036854775808"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size the largest unsigned", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":18446744073709551615"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size beyond 64 bits", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":18446744073709551616"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size far beyond 64 bits", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":123456789012345678901234567890"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size the smallest signed", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":-9223372036854775808"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size below the smallest signed", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":-9223372036854775809"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size a fraction", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":4096.0"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size with an exponent", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":4e3"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size a text", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":\"4096\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size null", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":null"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size with a leading zero", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":04096"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"size with a plus", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":+4096"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"size a lone minus", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":-"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"size ending in a point", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":4096."),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"size with an empty exponent", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":4e"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"size with letters after it", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":4096abc"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"mtime a fraction", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":1700000123.25"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123249999872 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime with an exponent", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":1.7E+9"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000000000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime with a negative exponent", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":17000001230000e-4"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime negative", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":-86400"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=-86400000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime beyond the dates", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":1e300"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime overflowing", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":1e999"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"mtime underflowing", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":1e-999"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime with many digits", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":1700000123.123456789012345678901234567890"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123123456768 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime beyond 64 bits", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":18446744073709551616"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime a text", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":\"1700000123\""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"no mtime", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123,", ""),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"true misspelt", Call::metadata, replacedInAnswer(testing::recordedFile, "\"readable\":true", "\"readable\":tru"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"null misspelt", Call::metadata, replacedInAnswer(testing::recordedFile, "\"parent_id\":\"1002\"", "\"parent_id\":nul"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"true followed by letters", Call::metadata, replacedInAnswer(testing::recordedFile, "\"readable\":true", "\"readable\":truex"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"unknown entries of every kind", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"image\":{\"width\":1,\"exif\":{\"a\":[1,2.5,-3,\"x\",true,false,null,{}]}},\"rshare\":[],\"pid\":\"p\",\"count\":-7,\"ratio\":0.5}"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"unknown entry nested too deep", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"deep\":" + nestedAnswerArrays(600) + "}"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"unknown entry nested to the limit", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"deep\":" + nestedAnswerArrays(511) + "}"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"unknown entry nested one beyond the limit", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"deep\":" + nestedAnswerArrays(512) + "}"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"unknown entry with a bad text", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"x\":\"\\z\"}"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"unknown entry with an overflowing number", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"x\":-1e400}"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"listing of the root", Call::listing, R"({"members":[)" + testing::recordedRoot + R"(],"nmembers":1})",
         R"(1 items)" "\n" R"(  id=1001 parent=(none) name=root type=1 path=/ size=12288 mtime=1797676682000000000 writable=1 readable=1 teamfolder=0 nhash=dc76e9f0c0006e8f919e0c515c66dbba3982f785 chash=ad28989a6452785205940ec8c395187b1f7c67b7 mhash=f3a9e439a893c56c60e4203166e941bea1cadb3a mohash=(none))"},
        {"empty listing", Call::listing, R"({"members":[],"nmembers":0})",
         R"(0 items)"},
        {"listing announcing first", Call::listing, R"({"nmembers":1,"members":[)" + testing::recordedMember + "]}",
         R"(1 items)" "\n" R"(  id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"listing with the directory's own entries", Call::listing, replacedInAnswer(testing::recordedDirectory, "\"nmembers\":3,", "\"members\":[" + testing::recordedMember + "],\"nmembers\":1,"),
         R"(1 items)" "\n" R"(  id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"listing without a count", Call::listing, R"({"members":[]})",
         R"(error deserialization({"members":[]}, Cannot find directory members))"},
        {"listing without members", Call::listing, R"({"nmembers":0})",
         R"(error deserialization({"nmembers":0}, Cannot find directory members))"},
        {"listing count a text", Call::listing, R"({"members":[],"nmembers":"0"})",
         R"(error deserialization({"members":[],"nmembers":"0"}, Cannot find directory members))"},
        {"listing count a fraction", Call::listing, R"({"members":[],"nmembers":0.0})",
         R"(error deserialization({"members":[],"nmembers":0.0}, Cannot find directory members))"},
        {"listing count negative", Call::listing, R"({"members":[],"nmembers":-1})",
         R"(error deserialization({"nmembers":-1}, Directory member count out of range))"},
        {"listing count minus zero", Call::listing, R"({"members":[],"nmembers":-0})",
         R"(0 items)"},
        {"listing count too large", Call::listing, R"({"members":[],"nmembers":10000001})",
         R"(error deserialization({"nmembers":10000001}, Directory member count out of range))"},
        {"listing count beyond 64 bits", Call::listing, R"({"members":[],"nmembers":18446744073709551616})",
         R"(error deserialization({"members":[],"nmembers":1.8446744073709552e+19}, Cannot find directory members))"},
        {"listing count the largest unsigned", Call::listing, R"({"members":[],"nmembers":18446744073709551615})",
         R"(error deserialization({"nmembers":18446744073709551615}, Directory member count out of range))"},
        {"listing members an object", Call::listing, R"({"members":{},"nmembers":0})",
         R"(error deserialization({"members":{},"nmembers":0}, Cannot find directory members))"},
        {"listing with more members than announced", Call::listing, listingOf({testing::recordedMember, testing::recordedMember}, "1"),
         R"(error deserialization({"nmembers":1}, More directory members than announced))"},
        {"listing with fewer members than announced and no more", Call::listing, R"({"members":[],"nmembers":2})",
         R"(error deserialization({"nmembers":2}, Directory listing ended before all members were listed))"},
        {"listing with members of every kind", Call::listing, listingOf({testing::recordedMember, "5", "null", "[]", R"({"id":"n1","name":"x"})", R"({"name":"anonymous"})", replacedInAnswer(testing::recordedMember, "\"id\":\"1004\"", "\"id\":\"b1\",\"image\":{\"w\":[1]}"), replacedInAnswer(testing::recordedMember, "\"name\":\"file%201%20caf%C3%A9.txt\"", "\"name\":\"..\""), replacedInAnswer(testing::recordedMember, "\"mhash\":\"d022f5230e1a8caf52705f6e7a022e7c58c0f208\",", "")}, "9"),
         R"(5 items)" "\n" R"(  id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))" "\n" R"(  id=n1 parent=1002 name=x type=2 path=../n1 size=(none) mtime=0 writable=0 readable=0 teamfolder=0 nhash= chash= mhash= mohash=(none))" "\n" R"(  id=b1 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))" "\n" R"(  id=1004 parent=1002 name= type=2 path=../1004 size=(none) mtime=0 writable=0 readable=0 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))" "\n" R"(  id=1004 parent=1002 name=file 1 café.txt type=2 path=../1004 size=(none) mtime=0 writable=0 readable=0 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash= mohash=(none))"},
        {"listing given twice", Call::listing, R"({"members":[)" + testing::recordedMember + R"(],"members":[],"nmembers":0})",
         R"(0 items)"},
        {"listing with a member cut short", Call::listing, R"({"members":[{"id":"1"],"nmembers":1})",
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"listing with a trailing comma among members", Call::listing, R"({"members":[)" + testing::recordedMember + R"(,],"nmembers":1})",
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"listing with trailing garbage", Call::listing, testing::recordedListing + "]",
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"listing a list", Call::listing, R"([])",
         R"(error unprocessableEntity(response is of an unknown format))"},
        {"listing member with a bad escape", Call::listing, listingOf({replacedInAnswer(testing::recordedMember, "\"name\":\"file%201%20caf%C3%A9.txt\"", "\"name\":\"a\\u12\"")}, "1"),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name at the edges of the ranges", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\","),
         "id=1004 parent=1002 name=\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none)"},
        {"name with a three-byte overlong encoding", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xE0\x9F\xBF\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with a four-byte overlong encoding", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xF0\x8F\xBF\xBF\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with a two-byte overlong encoding", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xC1\xBF\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with a byte no sequence starts with", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xF5\x80\x80\x80\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"name with a lead byte before a plain byte", Call::metadata, replacedInAnswer(testing::recordedFile, "file%201%20caf%C3%A9.txt\",", "a\xC3x\","),
         R"(error unprocessableEntity(The answer has an unknown format))"},
        {"mtime the largest unsigned", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":18446744073709551615"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime minus zero", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":-0"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"mtime zero", Call::metadata, replacedInAnswer(testing::recordedFile, "\"mtime\":1700000123", "\"mtime\":0"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=0 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"size minus zero as a fraction", Call::metadata, replacedInAnswer(testing::recordedFile, "\"size\":4096", "\"size\":-0.0"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=(none) mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"empty key", Call::metadata, replacedInAnswer(testing::recordedFile, "\"writable\":true}", "\"writable\":true,\"\":\"x\"}"),
         R"(id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"listing with a code and a message", Call::listing, R"({"code":"500","members":[],"msg":"Internal Server Error: x","nmembers":0})",
         R"(error server)"},
        {"listing count given twice", Call::listing, R"({"members":[],"nmembers":5,"nmembers":0})",
         R"(0 items)"},
        {"listing member with error entries", Call::listing, listingOf({replacedInAnswer(testing::recordedMember, "\"writable\":true}", "\"writable\":true,\"error\":\"x\",\"msg\":\"m\",\"code\":\"500\"}")}, "1"),
         R"(1 items)" "\n" R"(  id=1004 parent=1002 name=file 1 café.txt type=0 path=/Photos été/file 1 café.txt size=4096 mtime=1700000123000000000 writable=1 readable=1 teamfolder=0 nhash=df9b98184bc714b2276aa01fe877dd99d90e866e chash=79306b09b5d59a1b778c90b73a654e75cc2db135 mhash=d022f5230e1a8caf52705f6e7a022e7c58c0f208 mohash=(none))"},
        {"upload with an error entry", Call::upload, replacedInAnswer(testing::recordedUpload, "\"writable\":true}", "\"writable\":true,\"error\":\"quota\"}"),
         R"(error unknown(quota))"},
        {"directory information without hashes", Call::directoryInfo, replacedInAnswer(testing::recordedDirectory, "\"nhash\":\"89b766cb0802cdf2ac670123c726d5e5cea17dd1\",", ""),
         R"(error deserialization({"chash":"8602fc45d0016e5604c530599fd50b0db2a017af","id":"1002","mhash":"27259c54945109fc00cede6f23c00d6d6cdc5008","mtime":1700000000,"name":"Photos%20%C3%A9t%C3%A9","nmembers":3,"parent_id":"1001","path":"/Photos%20%C3%A9t%C3%A9","readable":true,"size":12288,"teamfolder":false,"type":"dir","writable":true}, Cannot find all required hashes))"},
    };
    // With this environment variable set, the loop also prints what each answer decodes to, in a
    // form from which the expected texts can be taken. The comparisons still run.
    const bool recording = std::getenv("KORVANA_RECORD_DECODED_ANSWERS") != nullptr;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        emulator::FaultRule rule;
        // Method and path pattern together have to match the one request that the call below
        // sends; otherwise the real server would answer and the case would test nothing.
        rule.method = testCase.call == Call::upload ? "POST" : "GET";
        rule.pathPattern = testCase.call == Call::metadata ? "meta" : (testCase.call == Call::upload ? "file" : "dir");
        rule.status = testCase.status;
        rule.body = testCase.body;
        // One request only. In the case of the refused token this matters: the call is sent again
        // after the token check and then reaches the emulator, which has no item "/answer". That
        // is why a 401 is expected to end as "not found".
        rule.times = 1;
        // A rule that an earlier case did not use must not answer this one.
        server.clearFaults();
        server.injectFault(rule);
        std::string described;
        switch (testCase.call) {
        // The path is arbitrary, as the scripted answer comes whatever is asked for; it only must
        // not exist on the server for the case of the refused token.
        case Call::metadata: described = describedAnswer(metadata("/answer")); break;
        case Call::directoryInfo:
            // Asks through the "dir" request, so the same recorded directory is decoded as in the
            // metadata case but by the other call.
            described = describedAnswer(await<ItemWithHash>([&](auto done) {
                communicator->directoryInfo(SyncAPIItemIdentifier::path("/answer"), std::move(done));
            }));
            break;
        case Call::listing: described = describedAnswer(list("1002")); break;
        case Call::upload:
            // Renaming on a taken name makes this a creating POST, which is what the rule for
            // uploads waits for; with replacement it would be a PUT.
            described = describedAnswer(upload("answer.txt", "content", SyncItemExistBehavior::rename));
            break;
        }
        if (recording) {
            // The name and the result follow each other on separate lines, so the output of a
            // listing with several items stays readable.
            std::printf("=== %s\n%s\n", testCase.name, described.c_str());
        }
        // Not fatal, so one run reports every case that differs.
        EXPECT_EQ(described, testCase.expected);
    }
    server.clearFaults();
}

} // namespace
} // namespace korvana::business
