// libtiff is opened the first time a picture is read, not at every start of the program: it and the codecs it
// pulls in (WebP, zstd, LZMA, Lerc with a C++ library of its own, JBIG, JPEG, libdeflate) doubled the time of a
// command that reads no picture. It stays Debian's shared library, so its security updates reach the next
// read. These definitions stand in for the entry points the picture reader calls; each forwards to the library.
#include <dlfcn.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Pointers into the loaded library. Their types are taken from the declarations in tiffio.h, so
// they follow that header without being written out again; decltype does not evaluate its operand,
// so this creates no link to the library. A pointer may be called only when `loaded` is true.
struct TiffEntryPoints {
    bool loaded = false;
    decltype(&::TIFFClientOpenExt) client_open_ext = nullptr;
    decltype(&::TIFFClose) close = nullptr;
    // The three field functions are held in their va_list forms, because a function with "..."
    // cannot hand its arguments on to another one with "...".
    decltype(&::TIFFVGetField) vget_field = nullptr;
    decltype(&::TIFFVGetFieldDefaulted) vget_field_defaulted = nullptr;
    decltype(&::TIFFVSetField) vset_field = nullptr;
    decltype(&::TIFFGetStrileByteCountWithErr) strile_byte_count = nullptr;
    decltype(&::TIFFGetStrileOffsetWithErr) strile_offset = nullptr;
    decltype(&::TIFFIsByteSwapped) is_byte_swapped = nullptr;
    decltype(&::TIFFIsCODECConfigured) is_codec_configured = nullptr;
    decltype(&::TIFFIsTiled) is_tiled = nullptr;
    decltype(&::TIFFLastDirectory) last_directory = nullptr;
    decltype(&::TIFFMergeFieldInfo) merge_field_info = nullptr;
    decltype(&::TIFFOpenOptionsAlloc) options_alloc = nullptr;
    decltype(&::TIFFOpenOptionsFree) options_free = nullptr;
    decltype(&::TIFFOpenOptionsSetErrorHandlerExtR) options_error_handler = nullptr;
    decltype(&::TIFFOpenOptionsSetMaxSingleMemAlloc) options_max_alloc = nullptr;
    decltype(&::TIFFOpenOptionsSetWarningHandlerExtR) options_warning_handler = nullptr;
    decltype(&::TIFFReadDirectory) read_directory = nullptr;
    decltype(&::TIFFReadEncodedStrip) read_encoded_strip = nullptr;
    decltype(&::TIFFReadEncodedTile) read_encoded_tile = nullptr;
    decltype(&::TIFFSetDirectory) set_directory = nullptr;
    decltype(&::TIFFSetErrorHandler) set_error_handler = nullptr;
    decltype(&::TIFFSetTagExtender) set_tag_extender = nullptr;
    decltype(&::TIFFSetWarningHandler) set_warning_handler = nullptr;
};

// The pointer type is deduced from the slot, so the untyped address from dlsym is cast to exactly
// what the slot holds. A name the library lacks leaves the slot null and answers false.
template <class F>
bool bind_entry(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

// Any failure gives a table with `loaded` false and a line on stderr. The library handle is not
// kept or closed: closing it could unload the code that the pointers lead to.
TiffEntryPoints load_tiff() {
    TiffEntryPoints f;
    // RTLD_NOW resolves the library's functions here, so a broken installation fails at this point
    // and not in the middle of a picture. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    void* lib = dlopen("libtiff.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror clears its message when read, so it is called once and the result kept; it can
        // also be null.
        const char* why = dlerror();
        std::fprintf(stderr, "cannot load libtiff: %s\n", why ? why : "unknown reason");
        return f;
    }
    // The chain stops at the first missing name and leaves later slots null. One missing function
    // therefore turns off the whole library, and no half-filled table is used.
    f.loaded = bind_entry(lib, "TIFFClientOpenExt", f.client_open_ext) && bind_entry(lib, "TIFFClose", f.close) &&
               bind_entry(lib, "TIFFVGetField", f.vget_field) &&
               bind_entry(lib, "TIFFVGetFieldDefaulted", f.vget_field_defaulted) &&
               bind_entry(lib, "TIFFVSetField", f.vset_field) &&
               bind_entry(lib, "TIFFGetStrileByteCountWithErr", f.strile_byte_count) &&
               bind_entry(lib, "TIFFGetStrileOffsetWithErr", f.strile_offset) &&
               bind_entry(lib, "TIFFIsByteSwapped", f.is_byte_swapped) &&
               bind_entry(lib, "TIFFIsCODECConfigured", f.is_codec_configured) &&
               bind_entry(lib, "TIFFIsTiled", f.is_tiled) && bind_entry(lib, "TIFFLastDirectory", f.last_directory) &&
               bind_entry(lib, "TIFFMergeFieldInfo", f.merge_field_info) &&
               bind_entry(lib, "TIFFOpenOptionsAlloc", f.options_alloc) &&
               bind_entry(lib, "TIFFOpenOptionsFree", f.options_free) &&
               bind_entry(lib, "TIFFOpenOptionsSetErrorHandlerExtR", f.options_error_handler) &&
               bind_entry(lib, "TIFFOpenOptionsSetMaxSingleMemAlloc", f.options_max_alloc) &&
               bind_entry(lib, "TIFFOpenOptionsSetWarningHandlerExtR", f.options_warning_handler) &&
               bind_entry(lib, "TIFFReadDirectory", f.read_directory) &&
               bind_entry(lib, "TIFFReadEncodedStrip", f.read_encoded_strip) &&
               bind_entry(lib, "TIFFReadEncodedTile", f.read_encoded_tile) &&
               bind_entry(lib, "TIFFSetDirectory", f.set_directory) &&
               bind_entry(lib, "TIFFSetErrorHandler", f.set_error_handler) &&
               bind_entry(lib, "TIFFSetTagExtender", f.set_tag_extender) &&
               bind_entry(lib, "TIFFSetWarningHandler", f.set_warning_handler);
    if (!f.loaded) std::fprintf(stderr, "cannot load libtiff: an entry point is missing\n");
    return f;
}

// The first caller loads the library; C++ makes other threads wait until that is done. A failure
// is remembered too, so a library installed later is found only after a restart.
const TiffEntryPoints& tiff_library() {
    static const TiffEntryPoints f = load_tiff();
    return f;
}

}  // namespace

// Without the library no picture opens: the open answers null, and every other call needs what it made.
extern "C" {

// Null is also libtiff's own answer to a failed open, so a caller needs one check for both cases.
TIFF* TIFFClientOpenExt(const char* name, const char* mode, thandle_t handle, TIFFReadWriteProc read,
                        TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size,
                        TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions* options) {
    if (!tiff_library().loaded) return nullptr;
    return tiff_library().client_open_ext(name, mode, handle, read, write, seek, close, size, map, unmap, options);
}

void TIFFClose(TIFF* tif) {
    if (tiff_library().loaded) tiff_library().close(tif);
}

// Hands the caller's arguments on as a va_list. Nothing checks them here: they must be pointers of
// the types libtiff expects for the tag. 0 is the answer for a tag that is not set, and then
// nothing is written through them.
int TIFFGetField(TIFF* tif, uint32_t tag, ...) {
    if (!tiff_library().loaded) return 0;
    va_list args;
    va_start(args, tag);
    int rc = tiff_library().vget_field(tif, tag, args);
    va_end(args);
    return rc;
}

// Differs from `TIFFGetField` in the library function behind it, which fills in the standard's
// default for a tag the picture lacks.
int TIFFGetFieldDefaulted(TIFF* tif, uint32_t tag, ...) {
    if (!tiff_library().loaded) return 0;
    va_list args;
    va_start(args, tag);
    int rc = tiff_library().vget_field_defaulted(tif, tag, args);
    va_end(args);
    return rc;
}

// 0 reports that the value was not set. Small integers and floats arrive already widened by the
// rules for "..." and are passed on in that form.
int TIFFSetField(TIFF* tif, uint32_t tag, ...) {
    if (!tiff_library().loaded) return 0;
    va_list args;
    va_start(args, tag);
    int rc = tiff_library().vset_field(tif, tag, args);
    va_end(args);
    return rc;
}

// The error flag is what tells a failure from a real count of 0; callers may pass null when they
// do not want it.
uint64_t TIFFGetStrileByteCountWithErr(TIFF* tif, uint32_t strile, int* err) {
    if (!tiff_library().loaded) {
        if (err) *err = 1;
        return 0;
    }
    return tiff_library().strile_byte_count(tif, strile, err);
}

// Signals failure in the same way as the byte count: 0 with the flag set.
uint64_t TIFFGetStrileOffsetWithErr(TIFF* tif, uint32_t strile, int* err) {
    if (!tiff_library().loaded) {
        if (err) *err = 1;
        return 0;
    }
    return tiff_library().strile_offset(tif, strile, err);
}

int TIFFIsByteSwapped(TIFF* tif) { return tiff_library().loaded ? tiff_library().is_byte_swapped(tif) : 0; }

// Without the library, no compression scheme counts as available.
int TIFFIsCODECConfigured(uint16_t scheme) { return tiff_library().loaded ? tiff_library().is_codec_configured(scheme) : 0; }

int TIFFIsTiled(TIFF* tif) { return tiff_library().loaded ? tiff_library().is_tiled(tif) : 0; }

// 1 means "this is the last one", so a loop that walks the directories until the last ends instead
// of going on.
int TIFFLastDirectory(TIFF* tif) { return tiff_library().loaded ? tiff_library().last_directory(tif) : 1; }

// -1 is libtiff's failure answer here; 0 would mean the fields were added.
int TIFFMergeFieldInfo(TIFF* tif, const TIFFFieldInfo info[], uint32_t n) {
    return tiff_library().loaded ? tiff_library().merge_field_info(tif, info, n) : -1;
}

// The answer may be null, which is why the option setters below test `options` before they pass it
// on.
TIFFOpenOptions* TIFFOpenOptionsAlloc(void) { return tiff_library().loaded ? tiff_library().options_alloc() : nullptr; }

void TIFFOpenOptionsFree(TIFFOpenOptions* options) {
    if (tiff_library().loaded) tiff_library().options_free(options);
}

// Does nothing for null options, so a caller can set up its options without checking the
// allocation first.
void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler, void* data) {
    if (tiff_library().loaded && options) tiff_library().options_error_handler(options, handler, data);
}

void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* options, tmsize_t bytes) {
    if (tiff_library().loaded && options) tiff_library().options_max_alloc(options, bytes);
}

void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler, void* data) {
    if (tiff_library().loaded && options) tiff_library().options_warning_handler(options, handler, data);
}

// 0 stands for both "no further directory" and a failed read, so a loop over directories stops.
int TIFFReadDirectory(TIFF* tif) { return tiff_library().loaded ? tiff_library().read_directory(tif) : 0; }

// Returns the number of decoded bytes. -1 marks a failure, since 0 could be taken for an empty but
// successful read.
tmsize_t TIFFReadEncodedStrip(TIFF* tif, uint32_t strip, void* buf, tmsize_t size) {
    return tiff_library().loaded ? tiff_library().read_encoded_strip(tif, strip, buf, size) : -1;
}

// Follows the same convention as strips: -1 on failure, otherwise the decoded size.
tmsize_t TIFFReadEncodedTile(TIFF* tif, uint32_t tile, void* buf, tmsize_t size) {
    return tiff_library().loaded ? tiff_library().read_encoded_tile(tif, tile, buf, size) : -1;
}

int TIFFSetDirectory(TIFF* tif, tdir_t dir) { return tiff_library().loaded ? tiff_library().set_directory(tif, dir) : 0; }

// Answers the handler that was set before, or null without the library; the new handler is then
// not remembered. This call opens the library like the others, so making it at program start would
// bring the loading forward.
TIFFErrorHandler TIFFSetErrorHandler(TIFFErrorHandler handler) {
    return tiff_library().loaded ? tiff_library().set_error_handler(handler) : nullptr;
}

TIFFErrorHandler TIFFSetWarningHandler(TIFFErrorHandler handler) {
    return tiff_library().loaded ? tiff_library().set_warning_handler(handler) : nullptr;
}

// The previous extender is returned so that a new one can call it in turn; null means there is
// none to call.
TIFFExtendProc TIFFSetTagExtender(TIFFExtendProc extender) {
    return tiff_library().loaded ? tiff_library().set_tag_extender(extender) : nullptr;
}

}  // extern "C"
