/*
 * Runs 400 random changes against a `Storage` and, after each one, compares every hash it answers
 * with one computed anew from the stored items and blobs. The fresh functions walk the tree
 * recursively and keep nothing, so a kept hash that was not renewed shows up at the step that made
 * it stale. Asking for all hashes after each step also gives the storage the chance to keep them
 * before the next change. The results of the changes are ignored: a refused one must leave the
 * hashes right as well.
 */
#include "ServerHashes.h"
#include "Storage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace korvana::emulator {
namespace {

// Every hash of an item worked out from the stored tree alone, with nothing
// kept between calls.
std::string freshMetaHash(const StoredItem& item) {
    // Size goes into the hash of a file only; a directory's depends on its name hash and mtime.
    const std::string name = hashes::nameHash(item.name);
    return item.isDirectory ? hashes::directoryMetaHash(name, item.mtime)
                            : hashes::fileMetaHash(name, static_cast<std::int64_t>(item.size), item.mtime);
}

// Works from the bottom up: a file is hashed from its blob, a directory from the content and meta
// hashes of its direct children, each content hash found by recursion. A blob whose tree cannot be
// computed counts as the zero hash.
std::string freshContentHash(const Storage& storage, const StoredItem& item) {
    if (!item.isDirectory) {
        const auto tree = hashes::computeFileHashTree(storage.blobPath(item.id), item.size);
        return tree ? tree->topHash : hashes::kZeroHash;
    }
    std::vector<std::string> contents;
    std::vector<std::string> metas;
    for (const auto& child : storage.children(item.id)) {
        contents.push_back(freshContentHash(storage, child));
        metas.push_back(freshMetaHash(child));
    }
    return hashes::directoryContentHash(contents, metas);
}

class StorageHashes : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("korvana-storage-hashes-" + std::to_string(::getpid()));
        // Process ids are reused, so a folder left by an earlier run could have the same name.
        std::filesystem::remove_all(folder_);
        storage_ = std::make_unique<Storage>(folder_ / "blobs");
        rootId_ = storage_->createRoot(kOwner);
    }
    void TearDown() override {
        // The storage is destroyed while its blob folder still exists, and the folder is removed
        // after that.
        storage_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Puts the bytes at a path the storage names and returns it, ready for `storeFile`. The stream
    // is a temporary, so the file is closed and complete on return.
    std::filesystem::path body(const std::string& bytes) {
        const auto path = storage_->newTemporaryPath();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Every item's three hashes, as the storage answers them, against the fresh ones.
    void expectEveryHashFresh(const std::string& after) {
        auto items = storage_->descendants(rootId_);
        // The root is added by hand so that the sum at the top, which a change at any depth can
        // alter, is checked too.
        items.push_back(*storage_->root(kOwner));
        for (const auto& item : items) {
            const std::string path = storage_->pathOf(item);
            // A failed ASSERT leaves only this function, so the caller has to check for fatal
            // failures itself.
            ASSERT_EQ(storage_->nameHash(item), hashes::nameHash(item.name)) << path << " after " << after;
            ASSERT_EQ(storage_->metaHash(item), freshMetaHash(item)) << path << " after " << after;
            ASSERT_EQ(storage_->contentHash(item), freshContentHash(*storage_, item)) << path << " after " << after;
        }
    }

    static constexpr const char* kOwner = "owner";
    std::filesystem::path folder_;
    std::unique_ptr<Storage> storage_;
    std::string rootId_;
};

// The storage keeps hashes between answers (content trees and directory
// sums); whatever changes an item, its directories or their children must
// never leave one of them stale.
TEST_F(StorageHashes, KeptHashesFollowEveryKindOfChange) {
    // The fixed seed repeats the same sequence with the same standard library, so a step number
    // from a failure message can be reached again.
    std::mt19937 random(20261220);
    // `count` must be at least 1, since 0 - 1 would wrap round to the largest `size_t`.
    const auto pick = [&random](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random); };
    const std::vector<std::string> names = {"a", "b.txt", "Ünïcode", "cafe\xcc\x81", "caf\xc3\xa9", "space d", "e%f"};
    // Seven names with four suffixes give just 28 combinations, so clashes are frequent and the
    // `OnExist` choices come into play. Two of the names are the same word in different Unicode
    // forms.
    const auto anyName = [&] { return names[pick(names.size())] + std::to_string(pick(4)); };

    for (int step = 0; step < 400; ++step) {
        std::vector<StoredItem> directories{*storage_->root(kOwner)};
        std::vector<StoredItem> files;
        // The items are copied into the two lists, so the references picked from them below stay
        // valid while the storage changes.
        for (const auto& item : storage_->descendants(rootId_)) (item.isDirectory ? directories : files).push_back(item);
        const StoredItem& directory = directories[pick(directories.size())];
        const auto mtime = static_cast<std::int64_t>(pick(3));
        std::string what;
        // Without files only the two creating cases can be drawn, because the others need a file
        // to pick. With files, seven draws in nine go to `default`.
        switch (files.empty() ? pick(2) : pick(9)) {
        case 0:
            what = "a new directory";
            (void)storage_->createDirectory(kOwner, directory.id, anyName(), mtime, OnExist::autoname);
            break;
        case 1:
            // The body has 0, 3000 or 6000 filler bytes and a name, so some files fit in one
            // 4096-byte block and others need two.
            what = "a new file";
            (void)storage_->storeFile(kOwner, directory.id, anyName(), mtime, OnExist::overwrite, false,
                                      body(std::string(pick(3) * 3000, 'x') + anyName()));
            break;
        default: {
            const StoredItem& file = files[pick(files.size())];
            const StoredItem& any = pick(2) == 0 ? file : directories[pick(directories.size())];
            switch (pick(7)) {
            case 0:
                // The root has no parent, so its own id is passed in that place.
                what = "a rename";
                (void)storage_->move(kOwner, any.id, any.parentId.empty() ? any.id : any.parentId, anyName(),
                                     OnExist::fail);
                break;
            case 1:
                what = "a move";
                (void)storage_->move(kOwner, any.id, directory.id, any.name, OnExist::autoname);
                break;
            case 2:
                // Gives 10 to 12, outside the 0 to 2 used at creation, so the first such change to
                // an item does alter its mtime.
                what = "a new mtime";
                (void)storage_->setMtime(kOwner, any.id, mtime + 10);
                break;
            case 3:
                what = "new content";
                (void)storage_->storeFile(kOwner, file.parentId, file.name, file.mtime, OnExist::overwrite, true,
                                          body(anyName()));
                break;
            case 4:
                // The offset runs from 0 to the file size inclusive. At the size itself the two
                // bytes are appended; one byte earlier they overwrite one and extend the file by
                // one.
                what = "a patch";
                (void)storage_->patchFileContent(kOwner, file.id, pick(static_cast<std::size_t>(file.size) + 1), "zz",
                                                 file.mtime);
                break;
            case 5:
                what = "a copy";
                (void)storage_->copy(kOwner, any.id, directory.id, anyName(), OnExist::autoname);
                break;
            default:
                what = "a deletion";
                if (!any.parentId.empty()) (void)storage_->remove(kOwner, any.id);
                break;
            }
        }
        }
        ASSERT_NO_FATAL_FAILURE(expectEveryHashFresh(what + " at step " + std::to_string(step)));
    }
    // Guards against a run that passes because the tree stayed nearly empty.
    EXPECT_GT(storage_->descendants(rootId_).size(), 20U);
}

} // namespace
} // namespace korvana::emulator
