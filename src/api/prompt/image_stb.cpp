// The one compiled copy of the image decoder: PNG and JPEG only, so every
// other format fails with the decoder's own reason. Its buffers come from
// malloc, which image_detail::PixelBuffer::adopt relies on.
#include <cstdlib>

#define STBI_MALLOC(size) std::malloc(size)
#define STBI_REALLOC(p, size) std::realloc(p, size)
#define STBI_FREE(p) std::free(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
