/*
 * Supplies ready-made cache records for tests. Each argument struct holds a complete set of
 * default values; a test changes the fields it cares about and calls make(), which passes them to
 * the record's constructor or factory. The defaults fit together, so a directory, a file in it and
 * that file's offline record can be used side by side without further setup. Values are fixed,
 * never random or taken from the clock, so two records made from the same arguments get the same
 * input.
 */
#pragma once

#include <KorvanaCaching/CacheableDirectory.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCaching/CacheableImageDetails.h>
#include <KorvanaCaching/CacheableOfflineFile.h>
#include <KorvanaCaching/CacheableShareDetails.h>

#include <chrono>
#include <optional>
#include <string>

namespace korvana::caching::testing {

// Counts whole seconds, and the fixed default makes repeated calls give equal dates. Tests that
// need an order pass their own number.
inline Date sampleDate(std::int64_t seconds = 1'700'000'000)
{
    return Date(std::chrono::seconds(seconds));
}

inline CacheableShareDetails sampleShareDetails(std::string identifier = "share-1")
{
    // The arguments are matched by position only, and neighbouring integers would still compile if
    // swapped, so check the constructor before touching their order.
    return CacheableShareDetails(std::move(identifier), sampleDate(1'800'000'000), 10, 7, 3, true, 1, 86400, false,
                                 "/Photos/Summer");
}

// Every field present, so that a test can drop or change any one of them.
struct ImageDetailsArguments {
    std::optional<Date> dateTimeOriginal = sampleDate(1'600'000'000);
    std::optional<std::string> maker = "Maker";
    std::optional<std::string> model = "Model 7";
    // Values such as 1.8 and 0.004 have no exact binary form, while 512.5 does, so an exact
    // comparison should use these same doubles and not a rounded text form.
    std::optional<double> aperture = 1.8;
    std::optional<std::int64_t> bitsPerSample = 8;
    std::optional<std::int64_t> exifImageHeight = 3000;
    std::optional<std::int64_t> exifImageWidth = 4000;
    std::optional<double> exposureTime = 0.004;
    std::optional<double> focalLength = 4.2;
    std::optional<double> gpsAltitude = 512.5;
    std::optional<double> gpsLatitude = 47.37;
    std::optional<double> gpsLongitude = 8.54;
    std::optional<std::int64_t> iso = 100;
    std::optional<std::int64_t> orientation = 1;
    std::optional<std::int64_t> resolutionUnit = 2;
    std::optional<std::int64_t> width = 4000;
    std::optional<std::int64_t> height = 3000;
    std::optional<std::int64_t> xResolution = 72;
    std::optional<std::int64_t> yResolution = 72;

    // Returns an optional because the factory does. It is const, so one set of arguments can make
    // several records.
    std::optional<CacheableImageDetails> make() const
    {
        // Height comes before width in the exif pair but after it in the plain pair. All four have
        // the same type, so the compiler would not notice a swap.
        return CacheableImageDetails::make(dateTimeOriginal, maker, model, aperture, bitsPerSample, exifImageHeight,
                                           exifImageWidth, exposureTime, focalLength, gpsAltitude, gpsLatitude,
                                           gpsLongitude, iso, orientation, resolutionUnit, width, height,
                                           xResolution, yResolution);
    }

    // The opposite starting point: nothing present, so a test can set a single field and see its
    // effect alone. It works by clearing the full sample, so a new field with a default must be
    // reset here too, or "none" would no longer be empty.
    static ImageDetailsArguments none()
    {
        ImageDetailsArguments a;
        a.dateTimeOriginal.reset();
        a.maker.reset();
        a.model.reset();
        a.aperture.reset();
        a.bitsPerSample.reset();
        a.exifImageHeight.reset();
        a.exifImageWidth.reset();
        a.exposureTime.reset();
        a.focalLength.reset();
        a.gpsAltitude.reset();
        a.gpsLatitude.reset();
        a.gpsLongitude.reset();
        a.iso.reset();
        a.orientation.reset();
        a.resolutionUnit.reset();
        a.width.reset();
        a.height.reset();
        a.xResolution.reset();
        a.yResolution.reset();
        return a;
    }
};

// Arguments for a directory record, with every optional field filled in. The identifier "dir-1" is
// the parent that the sample file and the sample offline file name.
struct DirectoryArguments {
    std::string identifier = "dir-1";
    std::optional<std::string> parentIdentifier = "root";
    std::optional<std::string> metaHash = "mh";
    std::optional<std::string> contentHash = "ch";
    std::optional<std::string> nameHash = "nh";
    std::string plainName = "Photos";
    std::optional<Data> overflowData = Data{1, 2, 3};
    Date modificationDate = sampleDate();
    std::string name = "Photos";
    std::string path = "/Photos";
    std::int64_t permissions = 7;
    std::optional<CacheableShareDetails> shareDetails = sampleShareDetails();
    std::int64_t size = 4096;
    bool isEncrypted = false;
    std::optional<Data> metaDataEncryptionKey = Data{9, 9};
    std::optional<std::string> metaOnlyHash = "moh";
    std::int64_t itemCount = 12;

    CacheableDirectory make() const
    {
        return CacheableDirectory(identifier, parentIdentifier, metaHash, contentHash, nameHash, plainName,
                                  overflowData, modificationDate, name, path, permissions, shareDetails, size,
                                  isEncrypted, metaDataEncryptionKey, metaOnlyHash, itemCount);
    }
};

// Arguments for a file that sits in the default directory, by parent identifier as well as by
// path. It differs from the directory on purpose-relevant points: it is encrypted, and two of its
// optional fields start empty.
struct FileArguments {
    std::string identifier = "file-1";
    std::optional<std::string> parentIdentifier = "dir-1";
    std::optional<std::string> metaHash = "fmh";
    std::optional<std::string> contentHash = "fch";
    std::optional<std::string> nameHash = "fnh";
    std::string plainName = "beach.jpg";
    // Absent here but present in the directory, so the two defaults together give both cases. The
    // same holds for the share details below.
    std::optional<Data> overflowData;
    // 100 seconds later than the default directory, so sorting the two by date has one definite
    // answer.
    Date modificationDate = sampleDate(1'700'000'100);
    std::string name = "beach.jpg";
    std::string path = "/Photos/beach.jpg";
    std::int64_t permissions = 3;
    std::optional<CacheableShareDetails> shareDetails;
    std::int64_t size = 2'500'000;
    bool isEncrypted = true;
    std::string mimeType = "image/jpeg";
    std::optional<Data> contentEncryptionKey = Data{0xAB};
    // Goes through the factory, so the field stays empty if the factory returns nothing.
    std::optional<CacheableImageDetails> imageDetails = ImageDetailsArguments{}.make();
    std::int64_t flags = 0;

    CacheableFile make() const
    {
        return CacheableFile(identifier, parentIdentifier, metaHash, contentHash, nameHash, plainName, overflowData,
                             modificationDate, name, path, permissions, shareDetails, size, isEncrypted, mimeType,
                             contentEncryptionKey, imageDetails, flags);
    }
};

// Repeats the identifier, parent, hashes, name, size and type of the default file by hand, so a
// change there must be made here too. The date differs: this one uses the plain sample date, 100
// seconds before the file's.
inline CacheableOfflineFile sampleOfflineFile(std::string identifier = "file-1")
{
    return CacheableOfflineFile(std::move(identifier), "dir-1", "fmh", "fch", "fnh", sampleDate(), "beach.jpg",
                                2'500'000, "image/jpeg");
}

} // namespace korvana::caching::testing
