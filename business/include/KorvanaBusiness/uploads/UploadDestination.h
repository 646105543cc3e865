#pragma once

// Where an upload goes: the remote parent folder, by identifier or by path,
// and the token its requests are sent with.

#include <KorvanaBusiness/ExternalShareAccessToken.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/SmallTypes.h>

#include <memory>
#include <string>

namespace korvana::business {

class KorvanaDirectory;

/// The destination argument of the public upload calls.
class UploadDestination {
public:
    virtual ~UploadDestination() = default;
};

/// Every destination inside the business layer: a package reads both once,
/// when it is made.
class InternalUploadDestination : public UploadDestination {
public:
    virtual StringIdentifierOrPath uploadDestinationInfo() const = 0;
    virtual BusinessTokenScope accessTokenScope() const = 0;
};

/// A destination for callers that know only a path or an identifier (the
/// backup uploads its archives to a folder given by path).
class KorvanaUploadDestination final : public InternalUploadDestination {
public:
    /// A path of two or more characters loses one trailing "/"; "/" and ""
    /// stay as they are.
    KorvanaUploadDestination(std::string path, BusinessTokenScope accessTokenScope);
    KorvanaUploadDestination(const ItemIdentifier& identifier, BusinessTokenScope accessTokenScope);

    StringIdentifierOrPath uploadDestinationInfo() const override { return uploadDestinationInfo_; }
    BusinessTokenScope accessTokenScope() const override { return accessTokenScope_; }
    void setUploadDestinationInfo(StringIdentifierOrPath info) { uploadDestinationInfo_ = std::move(info); }
    void setAccessTokenScope(BusinessTokenScope scope) { accessTokenScope_ = std::move(scope); }

private:
    StringIdentifierOrPath uploadDestinationInfo_;
    BusinessTokenScope accessTokenScope_;
};

/// A directory of the item model as a destination: always by its own
/// identifier (never by path), with the directory's token scope.
std::shared_ptr<InternalUploadDestination> uploadDestination(const KorvanaDirectory& directory);

} // namespace korvana::business
