/*
 * Gives the crypto code its named log channels. Each accessor asks the platform logger for its
 * channel on the first call, keeps the shared pointer in a function-local static and returns a
 * reference to the channel behind it. Later calls skip the lookup, and callers hold no ownership.
 * The accessors share no state with one another, so they can be called in any order.
 */
#include <KorvanaCrypto/CryptoLog.h>

#include <KorvanaPlatform/Logger.h>

#include <memory>

namespace korvana::crypto {

// Each channel is made on first use (thread-safely, as a function-local
// static) and kept for the life of the process; it is never replaced.

platform::LogChannel& Log::Channel::Crypto::errors()
{
    // The static owns a share of the channel, which keeps the returned reference valid after the
    // call. If the lookup throws, the static stays uninitialised and the next call tries again.
    // The dereference below relies on the logger giving a non-null pointer.
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Errors", 4);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::status()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Status", 4);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::keys()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Keys", 4);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::manager()
{
    // The second argument is fixed by whichever call comes first, as the initialiser runs once; it
    // is 3 here and 4 for the channels above.
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Manager", 3);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::fileOperations()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto File Operations", 3);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::listing()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Listing", 3);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::decryptor()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Decryptor", 3);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::encryptor()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Encryptor", 3);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::fileManager()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto File Manager", 4);
    return *channel;
}

platform::LogChannel& Log::Channel::Crypto::directoryItems()
{
    static const std::shared_ptr<platform::LogChannel> channel = platform::Logger::channel("Crypto Directory Item", 4);
    return *channel;
}

} // namespace korvana::crypto
