#pragma once

#include <KorvanaPlatform/LogChannel.h>

namespace korvana::crypto {

/// The log channels of client-side encryption. Each channel is created on
/// first use with its verbosity and is the same channel ever after.
struct Log {
    Log() = delete;

    struct Channel {
        Channel() = delete;

        struct Crypto {
            Crypto() = delete;

            /// "Crypto Errors", verbosity 4.
            static platform::LogChannel& errors();
            /// "Crypto Status", verbosity 4.
            static platform::LogChannel& status();
            /// "Crypto Keys", verbosity 4.
            static platform::LogChannel& keys();
            /// "Crypto Manager", verbosity 3.
            static platform::LogChannel& manager();
            /// "Crypto File Operations", verbosity 3.
            static platform::LogChannel& fileOperations();
            /// "Crypto Listing", verbosity 3.
            static platform::LogChannel& listing();
            /// "Crypto Decryptor", verbosity 3.
            static platform::LogChannel& decryptor();
            /// "Crypto Encryptor", verbosity 3.
            static platform::LogChannel& encryptor();
            /// "Crypto File Manager", verbosity 4.
            static platform::LogChannel& fileManager();
            /// "Crypto Directory Item", verbosity 4.
            static platform::LogChannel& directoryItems();
        };
    };
};

} // namespace korvana::crypto
