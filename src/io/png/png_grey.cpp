/*
 * Converts between PNG byte strings and pixel arrays through libpng's simplified png_image
 * interface. Decoding reads the header first and the pixels second, so the pixel limit applies
 * before a pixel buffer is allocated. Both encoders call the writer twice, once to learn the size
 * and once to fill the string. When libpng fails, the message it left in the image goes into a
 * FormatError.
 */
#include "io/png/png_grey.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>

namespace aerial::png {

GreyImage decodeGrey(const std::string& bytes, std::size_t maxPixels) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        throw FormatError(std::string("not a PNG file (") + image.message + ")");
    }
    // Set after the begin call, which fills in the format found in the file; this overrides it, so
    // libpng converts to one grey byte per pixel.
    image.format = PNG_FORMAT_GRAY;
    // Widened before multiplying, since width and height are 32-bit and their product could wrap
    // below the limit.
    if (static_cast<std::size_t>(image.width) * image.height > maxPixels) {
        // The begin call leaves libpng's read state allocated, so leaving before the finish call
        // has to release it.
        png_image_free(&image);
        throw FormatError("more than " + std::to_string(maxPixels) + " pixels");
    }
    GreyImage out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    std::vector<unsigned char> grey(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr) == 0) {
        const std::string message = image.message;
        png_image_free(&image);
        throw FormatError(message);
    }
    out.values.resize(grey.size());
    for (std::size_t i = 0; i < grey.size(); ++i) {
        // Byte 0 gives 0.0, 255 gives exactly 1.0 and 128 gives about 0.502.
        out.values[i] = grey[i] / 255.0;
    }
    return out;
}

std::string encodeGrey(const std::vector<double>& values, int width, int height) {
    std::vector<unsigned char> grey(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // lround takes halves away from zero, so 0.5 becomes 127.5 and then 128. A value k / 255
        // from decodeGrey() returns to the same byte k.
        grey[i] = static_cast<unsigned char>(std::lround(255.0 * std::clamp(values[i], 0.0, 1.0)));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // With no buffer given, the call only reports the needed size. The row stride of 0 means rows
    // packed without gaps.
    if (png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr) == 0) {
        throw FormatError(std::string("cannot encode the PNG: ") + image.message);
    }
    std::string out(size, '\0');
    if (png_image_write_to_memory(&image, out.data(), &size, 0, grey.data(), 0, nullptr) == 0) {
        throw FormatError(std::string("cannot encode the PNG: ") + image.message);
    }
    out.resize(size);
    return out;
}

std::string encodeRgb(const std::vector<unsigned char>& rgb, int width, int height) {
    // The signs are tested before the casts, as a negative int would turn into a huge size. A 2 x
    // 2 picture needs exactly 12 bytes; the check matters because libpng gets only a pointer and
    // reads as much as the dimensions imply.
    if (width <= 0 || height <= 0 ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        throw FormatError("cannot encode the PNG: the picture is not width x height x 3 bytes");
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr) == 0) {
        throw FormatError(std::string("cannot encode the PNG: ") + image.message);
    }
    std::string out(size, '\0');
    if (png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr) == 0) {
        throw FormatError(std::string("cannot encode the PNG: ") + image.message);
    }
    // The second call sets `size` to the bytes actually written, and the string is cut to that.
    out.resize(size);
    return out;
}

}  // namespace aerial::png
