/*
 * Asks the application for one item's badge in a single request that blocks until a reply or a
 * timeout. The answer tells how far the exchange got: no port, a failed status, or success with
 * the reply's text.
 */
#include <KorvanaFinderExtension/BadgeQuery.h>

#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaCommon/UTF8.h>

#include <KorvanaPlatform/MessagePort.h>

#include <span>

namespace korvana::finder {

BadgeQueryAnswer queryBadgeIdentifier(const std::string& appGroupIdentifier, const std::string& url)
{
    BadgeQueryAnswer answer;
    const auto port =
        platform::RemoteMessagePort::open(common::FinderSyncPorts::badgeQueryPortName(appGroupIdentifier));
    if (!port) {
        return answer;
    }
    answer.serverPortFound = true;
    const auto result = (*port)->sendRequest(
        common::FinderSyncPorts::messageID, std::span(reinterpret_cast<const std::uint8_t*>(url.data()), url.size()),
        common::FinderSyncPorts::timeout, common::FinderSyncPorts::timeout, true);
    answer.status = platform::statusCode(result.status);
    // Success alone does not promise a text: `reply` stays empty when nothing came back or the
    // bytes are not well-formed UTF-8.
    if (result.status == platform::MessagePortStatus::success && result.reply) {
        std::string text(result.reply->begin(), result.reply->end());
        if (common::isWellFormedUTF8(text)) {
            answer.reply = std::move(text);
        }
    }
    return answer;
}

} // namespace korvana::finder
