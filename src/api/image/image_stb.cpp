// The one compiled copy of the image decoder: PNG and JPEG only, so every
// other format fails with the decoder's own reason. Its buffers come from the
// image scratch memory, which image_detail::PixelBuffer::adopt relies on.
#include "image/image_input_internal.h"

#define STBI_MALLOC(size) image_detail::scratch_alloc(size)
#define STBI_REALLOC(p, size) image_detail::scratch_realloc(p, size)
#define STBI_FREE(p) image_detail::scratch_free(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
