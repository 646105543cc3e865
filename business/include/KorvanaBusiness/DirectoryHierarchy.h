#pragma once

#include <KorvanaBusiness/APIFacade.h>

#include <memory>
#include <vector>

namespace korvana::business {

class CancelableWrapper;
class DirectoryManager;
class KorvanaDirectory;

/// The walks over the remote directory tree.
namespace KorvanaDirectoryManager {

/// Turns a directory known only by identifier and parent identifier into
/// one that can be used inside an encrypted area. Walks up from the last of
/// `directories` through freshly fetched parents (`manager`) until the
/// account's encrypted top-level directory, which the directory's crypto
/// helper tells by its name; then walks back down, finding each directory
/// again by identifier in the freshly listed parent, so that each comes with
/// its crypto information. The top-level directory itself is found in the
/// listing of its own parent, where its key pair opens it. A fetched parent
/// without a parent object has a stand-in made from its "parent_id", so the
/// walk climbs any number of levels. Fails with `unfulfilledRequirement`
/// when the chain ends without the top-level directory or a directory is no
/// longer where it was; `cancelled` once `cancelObject` is. Completes once,
/// on "BusinessProcessing" after a request, on the calling thread for a
/// failure found before the first.
void provideEncryptedDirectory(std::vector<std::shared_ptr<KorvanaDirectory>> directories,
                               std::shared_ptr<DirectoryManager> manager,
                               std::shared_ptr<CancelableWrapper> cancelObject,
                               BusinessCompletion<std::shared_ptr<KorvanaDirectory>> completion);

} // namespace KorvanaDirectoryManager

} // namespace korvana::business
