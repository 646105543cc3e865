/*
 * Builds upload destinations from a path or from a directory's identifier, and pairs each with the
 * token scope that the package later passes to its requests.
 */
#include <KorvanaBusiness/uploads/UploadDestination.h>

#include <KorvanaBusiness/KorvanaItems.h>

namespace korvana::business {

namespace {

std::string withoutOneTrailingSlash(std::string path)
{
    // A lone "/" has size 1 and stays as it is; "/a/" becomes "/a", and "/a//" becomes "/a/",
    // because one slash at most is removed.
    if (path.size() >= 2 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

} // namespace

KorvanaUploadDestination::KorvanaUploadDestination(std::string path, BusinessTokenScope accessTokenScope)
    : uploadDestinationInfo_(StringIdentifierOrPath::path(withoutOneTrailingSlash(std::move(path))))
    , accessTokenScope_(std::move(accessTokenScope))
{
}

KorvanaUploadDestination::KorvanaUploadDestination(const ItemIdentifier& identifier,
                                                   BusinessTokenScope accessTokenScope)
    : uploadDestinationInfo_(StringIdentifierOrPath::identifier(identifier.value))
    , accessTokenScope_(std::move(accessTokenScope))
{
}

std::shared_ptr<InternalUploadDestination> uploadDestination(const KorvanaDirectory& directory)
{
    return std::make_shared<KorvanaUploadDestination>(directory.identifier(), directory.accessTokenScope());
}

} // namespace korvana::business
