#include <KorvanaCrypto/QRCode.h>

#include "QRCodeRendering.h"

#include <openssl/evp.h>
#include <qrencode.h>

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace korvana::crypto {
namespace {

using detail::maximumJpegDimension;
using detail::qrCodeQuietZoneModules;

/// Longer data can never fit into a QR code; it is refused before encoding.
constexpr std::size_t maximumDataSize = 4096;

/// RFC 4648 Base64 without line breaks.
std::string base64(std::span<const std::uint8_t> data)
{
    std::string text(4 * ((data.size() + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                       static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

struct QRcodeDeleter {
    void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

/// libjpeg reports a fatal error by calling error_exit, which must not
/// return; it jumps back to the setjmp in encodeJpeg instead.
struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}

void jpegIgnoreMessage(j_common_ptr /*info*/) {}

/// What encodeJpeg works on. Everything that libjpeg's error jump could
/// otherwise leave in an unknown state lives here, behind a pointer.
struct JpegJob {
    const QRcode* code;
    /// The module (quiet zone included) each pixel column falls into.
    const int* moduleOfColumn;
    int width;
    int height;
    int modules;
    /// One RGB row, 3 * width bytes.
    unsigned char* row;
    /// The JPEG made by libjpeg (malloc'd; the caller frees it).
    unsigned char* output;
    unsigned long outputSize;
};

bool isDark(const JpegJob& job, int moduleX, int moduleY)
{
    const int x = moduleX - qrCodeQuietZoneModules;
    const int y = moduleY - qrCodeQuietZoneModules;
    if (x < 0 || y < 0 || x >= job.code->width || y >= job.code->width) {
        return false;
    }
    return (job.code->data[y * job.code->width + x] & 1) != 0;
}

/// Renders the code row by row into an RGB JPEG of the highest quality.
/// Holds only trivially destructible locals, as libjpeg's error jump requires.
bool encodeJpeg(JpegJob* job)
{
    jpeg_compress_struct info{};
    JpegErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpegErrorExit;
    errors.base.output_message = jpegIgnoreMessage;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &job->output, &job->outputSize);
    info.image_width = static_cast<JDIMENSION>(job->width);
    info.image_height = static_cast<JDIMENSION>(job->height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    // Full-resolution colour, as an encoder at its highest quality keeps it.
    for (int component = 0; component < info.num_components; ++component) {
        info.comp_info[component].h_samp_factor = 1;
        info.comp_info[component].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        // Each pixel takes the module under its centre.
        const int moduleY = static_cast<int>((2LL * y + 1) * job->modules / (2LL * job->height));
        for (int x = 0; x < job->width; ++x) {
            const unsigned char value = isDark(*job, job->moduleOfColumn[x], moduleY) ? 0 : 255;
            std::memset(job->row + 3 * x, value, 3);
        }
        JSAMPROW rows[1] = {job->row};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

common::Result<std::vector<std::uint8_t>, CryptoError> asQRCode(std::span<const std::uint8_t> data, ImageSize size)
{
    const auto failure = std::unexpected(CryptoError::unwrapping());
    // The bitmap has whole pixels; a size that rounds down to nothing, or
    // beyond what JPEG can hold, has no image (NaN fails these tests too).
    if (!(size.width >= 1 && size.height >= 1 && size.width < maximumJpegDimension + 1 &&
          size.height < maximumJpegDimension + 1)) {
        return failure;
    }
    if (data.empty() || data.size() > maximumDataSize) {
        return failure;
    }

    const std::string message = base64(data);
    // Mode optimisation on, case-sensitive: the smallest code for the text.
    std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeString(message.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1));
    if (!code) {
        return failure;
    }

    JpegJob job{};
    job.code = code.get();
    job.width = static_cast<int>(size.width);
    job.height = static_cast<int>(size.height);
    job.modules = code->width + 2 * qrCodeQuietZoneModules;
    std::vector<int> moduleOfColumn(static_cast<std::size_t>(job.width));
    for (int x = 0; x < job.width; ++x) {
        moduleOfColumn[static_cast<std::size_t>(x)] = static_cast<int>((2LL * x + 1) * job.modules / (2LL * job.width));
    }
    std::vector<unsigned char> row(3 * static_cast<std::size_t>(job.width));
    job.moduleOfColumn = moduleOfColumn.data();
    job.row = row.data();

    const bool encoded = encodeJpeg(&job);
    std::unique_ptr<unsigned char, decltype(&std::free)> output(job.output, &std::free);
    if (!encoded || !output || job.outputSize == 0) {
        return failure;
    }
    return std::vector<std::uint8_t>(output.get(), output.get() + job.outputSize);
}

} // namespace korvana::crypto
