/*
 * Supplies JSON answers as string constants and flattens a decoded item into one string, so that a
 * single string comparison covers many fields. The answers describe one small tree: root 1001
 * holds directory 1002, which holds files 1004, 1006 and 1008. The same ids and hashes recur where
 * an item appears in more than one answer, so results decoded from different answers can be
 * compared with each other.
 */
#pragma once

// Answers of the service emulator as it gave them to the sync communicator's
// calls, for the tests of their decoding: "meta" of a directory, of a file
// and of the root with the engine's fields, a listing of three files and an
// upload; and every field of an item in one line, to compare items by.

#include <KorvanaSync/remote/SyncAPIItem.h>

#include <string>

namespace korvana::business::testing {

// Names and paths are percent-encoded UTF-8: "Photos%20%C3%A9t%C3%A9" stands for "Photos été". The
// member count of 3 agrees with the listing below.
inline const std::string recordedDirectory =
    R"({"chash":"8602fc45d0016e5604c530599fd50b0db2a017af","id":"1002","mhash":"27259c54945109fc00cede6f23c00d6d6cdc5008","mtime":1700000000,"name":"Photos%20%C3%A9t%C3%A9","nhash":"89b766cb0802cdf2ac670123c726d5e5cea17dd1","nmembers":3,"parent_id":"1001","path":"/Photos%20%C3%A9t%C3%A9","readable":true,"size":12288,"teamfolder":false,"type":"dir","writable":true})";
// Unlike the directories, a file has no "nmembers". Its parent_id 1002 is the id of the recorded
// directory.
inline const std::string recordedFile =
    R"({"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true})";
// The root has no "parent_id", which makes it the case for an absent parent; its name is "root"
// although its path is just "/".
inline const std::string recordedRoot =
    R"({"chash":"ad28989a6452785205940ec8c395187b1f7c67b7","id":"1001","mhash":"f3a9e439a893c56c60e4203166e941bea1cadb3a","mtime":1797676682,"name":"root","nhash":"dc76e9f0c0006e8f919e0c515c66dbba3982f785","nmembers":1,"path":"/","readable":true,"size":12288,"teamfolder":false,"type":"dir","writable":true})";
// The count stands beside the array, not inside a member. The first entry has the same text as
// recordedFile, which is what lets recordedMember be a plain copy of it; keep the two in step.
inline const std::string recordedListing =
    R"({"members":[{"chash":"79306b09b5d59a1b778c90b73a654e75cc2db135","id":"1004","mhash":"d022f5230e1a8caf52705f6e7a022e7c58c0f208","mtime":1700000123,"name":"file%201%20caf%C3%A9.txt","nhash":"df9b98184bc714b2276aa01fe877dd99d90e866e","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%201%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true},{"chash":"3e727846ec8e89aabcc9161b050361f58884b644","id":"1006","mhash":"a6be6b80d97680be3d36fded1f2520e2427ab242","mtime":1700000123,"name":"file%202%20caf%C3%A9.txt","nhash":"682fc89feb66bc3f840b1017442470ddd1dbaaa8","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%202%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true},{"chash":"d182d97e5a6b8e2d1acbdba81a32bebe81f2e0e7","id":"1008","mhash":"85fbded2eba0aef525fc5083ad124c8540bf2b05","mtime":1700000123,"name":"file%203%20caf%C3%A9.txt","nhash":"bbcd27e81a48e0c5279c6ae046d4ba85efd022b2","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%203%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true}],"nmembers":3})";
// This is the second member of the listing, id 1006, with one extra field, "mime_type".
inline const std::string recordedUpload =
    R"({"chash":"3e727846ec8e89aabcc9161b050361f58884b644","id":"1006","mhash":"a6be6b80d97680be3d36fded1f2520e2427ab242","mime_type":"application/octet-stream","mtime":1700000123,"name":"file%202%20caf%C3%A9.txt","nhash":"682fc89feb66bc3f840b1017442470ddd1dbaaa8","parent_id":"1002","path":"/Photos%20%C3%A9t%C3%A9/file%202%20caf%C3%A9.txt","readable":true,"size":4096,"teamfolder":false,"type":"file","writable":true})";

/// The first member of the recorded listing.
inline const std::string recordedMember = recordedFile;

/// Every field the engine reads of an item, in one line.
inline std::string describedItem(const sync::SyncAPIItem& item)
{
    // Absent optionals print as "(none)", so a missing size stays distinct from size=0. The type
    // prints as its enum number, flags as 0 or 1, and mtime as the clock's raw tick count, not as
    // a formatted date.
    return "id=" + item.remoteIdentifier() + " parent=" + item.parentRemoteIdentifier().value_or("(none)") +
           " name=" + item.name() + " type=" + std::to_string(static_cast<int>(item.type())) + " path=" + item.path() +
           " size=" + (item.size() ? std::to_string(*item.size()) : std::string("(none)")) +
           " mtime=" + std::to_string(item.modificationTime().time_since_epoch().count()) +
           " writable=" + std::to_string(item.writable()) + " readable=" + std::to_string(item.readable()) +
           " teamfolder=" + std::to_string(item.teamfolder());
}

// Extends the plain line with the hashes, so its result begins with exactly what the other
// overload gives for the same item.
inline std::string describedItem(const sync::SyncAPIItemWithHash& item)
{
    // The cast to the base picks the other overload; without it this function would call itself
    // without end.
    return describedItem(static_cast<const sync::SyncAPIItem&>(item)) + " nhash=" + item.nameHash() +
           " chash=" + item.topLevelContentHash() + " mhash=" + item.metaHash() +
           " mohash=" + item.metaOnlyHash().value_or("(none)");
}

} // namespace korvana::business::testing
