/* libxdimage's C interface: Xbox DVD filesystem (XDVDFS) images from C and
 * from every language that binds C (Python's ctypes, C#'s P/Invoke, Rust,
 * Go's cgo, ...).
 *
 * Plain C99; it compiles as C++ too. Every function and type carries the
 * prefix xdimage_ (macros XDIMAGE_).
 *
 * Conventions
 *  - Handles are opaque and come in pairs: xdimage_open* / xdimage_close,
 *    xdimage_walk_start / xdimage_walk_free, xdimage_writer_new /
 *    xdimage_writer_free. Freeing NULL does nothing.
 *  - Every call that can fail returns an xdimage_status: XDIMAGE_OK (0), a
 *    positive value that is not a failure (XDIMAGE_DONE), or a negative
 *    XDIMAGE_E_* code. The message for a person (naming the file, the
 *    entry, the byte at fault, and why) is xdimage_errmsg(), kept per thread
 *    for the last call that failed on that thread; a call on an image also
 *    leaves it on the image (xdimage_image_errmsg). XDIMAGE_E_OS carries the
 *    host's error as a POSIX errno value (xdimage_errno()), so that
 *    "no such file" can be told from "permission denied" on every system.
 *  - Strings are UTF-8 and NUL-terminated. Names inside an image may hold
 *    any byte but zero, so entries come with their length as well; paths
 *    inside an image use '/' (or '\') between names, ASCII case ignored
 *    when looking one up. Paths on the host are UTF-8 on Windows and the
 *    host's bytes elsewhere.
 *  - Sizes and offsets are uint64_t. Callbacks are a function pointer and a
 *    void* of the caller's, handed back untouched.
 *  - Option and result structs start with `struct_size`: set it to
 *    sizeof(the struct) (the *_init functions do, with every other field at
 *    its default), so that later versions can add fields at the end without
 *    breaking programs built against this one. A NULL options pointer means
 *    the defaults.
 *  - Nothing crosses the interface as a C++ exception; the library never
 *    aborts, exits, prints, installs signal handlers or changes the
 *    process's state (umask, current directory, locale).
 *
 * Threads
 *  - The functions without a handle may be called from any thread at once.
 *  - One image may be used from several threads at once: calls on it are
 *    serialised inside the library by a lock of the image's own (a read of
 *    a large range holds it for that read). Walks and written results of
 *    one image may live on different threads, each walk used by one thread
 *    at a time.
 *  - A writer belongs to one thread at a time.
 *  - Callbacks are called on the thread that made the call, never after it
 *    returned.
 *
 * What the soname promises: libxdimage.so.0 (xdimage.dll on Windows)
 * keeps every function and struct layout of this header for as long as the
 * 0 stays; fields are only ever added at the end of a struct with a
 * struct_size, and enums only gain values. xdimage_version() tells the
 * release at run time.
 */
#ifndef XDIMAGE_XDIMAGE_C_H
#define XDIMAGE_XDIMAGE_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(XDIMAGE_C_BUILDING)
#define XDIMAGE_C_API __declspec(dllexport)
#elif defined(XDIMAGE_C_STATIC)
#define XDIMAGE_C_API
#else
#define XDIMAGE_C_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define XDIMAGE_C_API __attribute__((visibility("default")))
#else
#define XDIMAGE_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status ------------------------------------------------------------- */

typedef enum xdimage_status {
  XDIMAGE_OK = 0,
  XDIMAGE_DONE = 1,            /* a walk has no further entry (not a failure) */
  XDIMAGE_E_INVALID = -1,      /* a bad argument: NULL where a value is needed,
                                  a struct_size too small, a value out of range */
  XDIMAGE_E_NOMEM = -2,        /* memory could not be had */
  XDIMAGE_E_OS = -3,           /* the host failed (opening, reading, writing a
                                  file): xdimage_errno() says how */
  XDIMAGE_E_NOT_IMAGE = -4,    /* the file opened but holds no XDVDFS filesystem */
  XDIMAGE_E_CORRUPT = -5,      /* the image is damaged where it was read: bytes
                                  that do not decode, a table cut short, a loop */
  XDIMAGE_E_NOT_FOUND = -6,    /* no entry at that path in the image */
  XDIMAGE_E_IS_DIR = -7,       /* a file was wanted and the entry is a directory */
  XDIMAGE_E_CANCELLED = -8,    /* a callback asked to stop */
  XDIMAGE_E_REFUSED = -9       /* the writer refuses the entries: a name no reader
                                  takes, names equal once upper-cased, a file of
                                  4 GiB or more, an image too large */
} xdimage_status;

/* A constant name for a status ("XDIMAGE_E_CORRUPT"); "unknown" for others. */
XDIMAGE_C_API const char* xdimage_status_name(xdimage_status status);

/* The message of the last call that failed on this thread ("" when none).
   Valid until the next failing call on this thread. */
XDIMAGE_C_API const char* xdimage_errmsg(void);

/* The host's error of that call as a POSIX errno value (ENOENT, EACCES,
   ENOSPC, ...; on Windows mapped from the system's codes, EIO for the
   others), or 0 when the failure was not the host's. */
XDIMAGE_C_API int xdimage_errno(void);

/* The library's version, "MAJOR.MINOR.PATCH". */
XDIMAGE_C_API const char* xdimage_version(void);

/* ---- opening an image ---------------------------------------------------- */

typedef struct xdimage_image xdimage_image;

typedef struct xdimage_open_options {
  size_t struct_size;
  /* What it takes for a file to be opened:
     0  (default) a volume descriptor with its signature, or without one a
        tree read from byte 0 that yields an entry: what xdunpack reads;
     1  a descriptor with its signature only: what xdpack rewrites;
     2  any file holding a whole descriptor: what xdunpack --check examines. */
  int acceptance;
} xdimage_open_options;

XDIMAGE_C_API void xdimage_open_options_init(xdimage_open_options* options);

/* Opens the image at path: a bare image, a full-disc dump, a split set by
   any name of its parts (NAME.1.EXT, NAME.2.EXT, ...), a CCI or a CSO. The
   kind is told by the content. *out is the image, or NULL on failure
   (XDIMAGE_E_OS, XDIMAGE_E_NOT_IMAGE, XDIMAGE_E_CORRUPT for a container
   that cannot be trusted). A split set missing a part further on opens and
   is read up to the gap. */
XDIMAGE_C_API xdimage_status xdimage_open(const char* path, const xdimage_open_options* options,
                                          xdimage_image** out);

/* Opens the parts of a split set, given in any order (or one file). A set
   without its first part is refused, naming it: XDIMAGE_E_OS with errno
   ENOENT and "Error opening NAME.1.EXT: NAME.1.EXT is missing: it is the
   first part of the set". */
XDIMAGE_C_API xdimage_status xdimage_open_parts(const char* const* paths, size_t count,
                                                const xdimage_open_options* options,
                                                xdimage_image** out);

/* Reads up to n bytes at offset into buf; sets *got to the bytes read
   (fewer than n only at the end of the file) and returns 0, or returns a
   POSIX errno value (EIO when in doubt). Called on the thread that calls
   into the image, never two at once for one image. */
typedef int (*xdimage_read_fn)(void* context, uint64_t offset, void* buf, size_t n, size_t* got);

typedef struct xdimage_reader {
  size_t struct_size;
  uint64_t size;            /* bytes of the file */
  xdimage_read_fn read;
  /* Called once, when the image is closed (or the open fails); may be NULL. */
  void (*close)(void* context);
  void* context;
  const char* name;         /* what messages call the file; NULL: "image" */
} xdimage_reader;

XDIMAGE_C_API void xdimage_reader_init(xdimage_reader* reader);

/* Opens an image whose bytes come through the caller's reader (a network
   stream, a host language's file object, memory). Any container kind but a
   split set. The reader's close is called however the open ends. */
XDIMAGE_C_API xdimage_status xdimage_open_reader(const xdimage_reader* reader,
                                                 const xdimage_open_options* options,
                                                 xdimage_image** out);

/* Closes the image and frees it; every walk of it must be freed first. */
XDIMAGE_C_API void xdimage_close(xdimage_image* image);

/* The message of the last call on this image that failed ("" when none);
   valid until the next call on the image. With several threads on one
   image, read xdimage_errmsg() instead. */
XDIMAGE_C_API const char* xdimage_image_errmsg(xdimage_image* image);

/* ---- what an image is ---------------------------------------------------- */

typedef struct xdimage_info {
  size_t struct_size;
  /* Strings below are owned by the image and valid until it is closed. */
  const char* kind;          /* "bare image", "full-disc dump (XGD1)", ... */
  const char* container;     /* "plain file", "split image", "CCI" or "CSO" */
  uint64_t parts;            /* files the image is kept in */
  uint64_t stored_bytes;     /* bytes those files take */
  uint64_t image_bytes;      /* bytes of the image they hold */
  uint64_t filesystem_offset;/* where the filesystem starts in the image */
  uint32_t root_sector, root_size;
  uint64_t created;          /* 100-ns intervals since 1601-01-01 UTC; 0: not set */
  int64_t created_unix;      /* the same in seconds since 1970-01-01 UTC */
  const char* created_text;  /* ISO 8601 UTC, or "" when not set */
  uint64_t files, directories, data_bytes;
  const char* missing_part;  /* the first part missing from a split set, or "" */
  /* The title, from the header of the default.xbe in the root. */
  int title_known;           /* 0: no title; title_reason says why */
  const char* title_reason;
  const char* title_name;    /* UTF-8 */
  uint32_t title_id;         /* 0x4D530004 */
  const char* title_id_text; /* "MS-004" */
  const char* title_id_hex;  /* "4D530004" */
  uint32_t title_regions;    /* 1 North America, 2 Japan, 4 rest of the world,
                                0x80000000 manufacturing */
  const char* title_regions_text;
  uint32_t title_disc;
  uint32_t title_version;
} xdimage_info;

/* Fills *info (set info->struct_size first). The facts are gathered once
   (a walk of the tables) and kept. */
XDIMAGE_C_API xdimage_status xdimage_get_info(xdimage_image* image, xdimage_info* info);

/* ---- entries --------------------------------------------------------------- */

typedef struct xdimage_entry {
  size_t struct_size;
  const char* path;   /* names from the root down, '/' between them, no '/'
                         at either end ("/" for the root); the bytes the
                         image holds; NUL-terminated */
  size_t path_len;
  int is_dir;
  uint64_t size;      /* a file's bytes (a directory's: its table's) */
  uint32_t sector;    /* where its data (or table) starts */
} xdimage_entry;

typedef struct xdimage_walk xdimage_walk;

/* Starts a walk over every entry: depth first, each directory's entries in
   the order they lie. */
XDIMAGE_C_API xdimage_status xdimage_walk_start(xdimage_image* image, xdimage_walk** out);

/* The next entry into *entry (set entry->struct_size first); its path is
   valid until the next call on the walk. Returns XDIMAGE_OK, XDIMAGE_DONE
   at the end, or XDIMAGE_E_CORRUPT for a part of the image that could not
   be read or was refused (a table cut short, a loop, a name leading out of
   the tree): the message says which, and the walk goes on past it with the
   next call. XDIMAGE_E_OS for a read that failed, the same way. */
XDIMAGE_C_API xdimage_status xdimage_walk_next(xdimage_walk* walk, xdimage_entry* entry);

XDIMAGE_C_API void xdimage_walk_free(xdimage_walk* walk);

/* Finds the entry at path (path_len bytes; '/' or '\' between names, ASCII
   case ignored; "" or "/" is the root). The path in *entry is valid until
   the next xdimage_find on this thread. XDIMAGE_E_NOT_FOUND when there is
   none. */
XDIMAGE_C_API xdimage_status xdimage_find(xdimage_image* image, const char* path, size_t path_len,
                                          xdimage_entry* entry);

/* Reads up to n bytes of a file (an entry from a walk or a find) from
   offset into buf; *got is what was read, short only at the file's end.
   XDIMAGE_E_IS_DIR for a directory; XDIMAGE_E_CORRUPT when the image ends
   inside the file's data (*got then says how much there was). */
XDIMAGE_C_API xdimage_status xdimage_read(xdimage_image* image, const xdimage_entry* file,
                                          uint64_t offset, void* buf, size_t n, size_t* got);

/* ---- extracting ------------------------------------------------------------ */

/* Told as an extraction (or a write) goes: files done of files_total,
   bytes done of bytes_total. Return 0 to go on, anything else to stop: the
   call then returns XDIMAGE_E_CANCELLED and leaves no partial file. */
typedef int (*xdimage_progress_fn)(void* context, uint64_t files, uint64_t files_total,
                                   uint64_t bytes, uint64_t bytes_total);

/* An entry that could not be extracted: its path in the image and why. */
typedef void (*xdimage_failure_fn)(void* context, const char* path, size_t path_len,
                                   const char* message);

typedef struct xdimage_extract_options {
  size_t struct_size;
  const char* const* only;  /* paths in the image to extract (each with what
                               lies below it), or NULL for the whole tree */
  size_t only_count;
  xdimage_progress_fn progress;  /* may be NULL */
  xdimage_failure_fn failure;    /* may be NULL */
  void* context;                 /* handed to both */
} xdimage_extract_options;

XDIMAGE_C_API void xdimage_extract_options_init(xdimage_extract_options* options);

typedef struct xdimage_extract_result {
  size_t struct_size;
  uint64_t files;     /* files written whole */
  uint64_t bytes;     /* their bytes */
  uint64_t failures;  /* entries not extracted (each told to `failure`) */
} xdimage_extract_result;

/* Extracts the tree (or the `only` paths) below the directory dest, made
   if missing, byte for byte as xdunpack does. An entry that cannot be
   extracted (its data damaged, a name the host cannot hold, a damaged
   table) is a failure, told and passed over; the call still returns
   XDIMAGE_OK. XDIMAGE_E_NOT_FOUND when an `only` path is not in the image,
   XDIMAGE_E_OS when dest cannot be made, XDIMAGE_E_CANCELLED when progress
   said stop. result may be NULL. */
XDIMAGE_C_API xdimage_status xdimage_extract(xdimage_image* image, const char* dest,
                                             const xdimage_extract_options* options,
                                             xdimage_extract_result* result);

/* ---- checking and digests -------------------------------------------------- */

typedef enum xdimage_finding_kind {
  XDIMAGE_FINDING = 0,        /* something wrong at `where` */
  XDIMAGE_FINDING_PART = 1,   /* about a part of the container (`where` is its path) */
  XDIMAGE_FINDING_MISSING_PART = 2,  /* a part of a split set is missing */
  XDIMAGE_FINDING_NOT_SHOWN = 3      /* `count` further findings about `where`
                                        not given one by one */
} xdimage_finding_kind;

typedef struct xdimage_finding {
  size_t struct_size;
  xdimage_finding_kind kind;
  const char* where;   /* an entry's path (directories and tables end with
                          '/', the root is "/"), "volume descriptor", or a
                          container part's path */
  size_t where_len;
  const char* what;    /* what is wrong, for a person */
  uint64_t byte;       /* an offset in the image file to look at, or UINT64_MAX */
  uint64_t sector;     /* a container's logical sector, or UINT64_MAX */
  uint64_t count;      /* XDIMAGE_FINDING_NOT_SHOWN: how many */
} xdimage_finding;

/* Told each finding; the strings are valid during the call. Return 0 to go
   on, anything else to stop (XDIMAGE_E_CANCELLED). */
typedef int (*xdimage_finding_fn)(void* context, const xdimage_finding* finding);

/* Checks the container, the descriptor, every table and entry (never file
   data): the findings of xdunpack --check, in its order. *count (may be
   NULL) is the number of findings; an image with none is sound.
   XDIMAGE_OK however many there are. */
XDIMAGE_C_API xdimage_status xdimage_check(xdimage_image* image, xdimage_finding_fn finding,
                                           void* context, uint64_t* count);

#define XDIMAGE_DIGEST_HEX_SIZE 65

/* The digest of the tree's content, as xdunpack --digest prints it: 64
   lowercase hex digits and a NUL into hex. XDIMAGE_E_CORRUPT (or
   XDIMAGE_E_OS) when the tree cannot be read whole; the message says what. */
XDIMAGE_C_API xdimage_status xdimage_digest(xdimage_image* image,
                                            char hex[XDIMAGE_DIGEST_HEX_SIZE]);

/* ---- writing images -------------------------------------------------------- */

typedef enum xdimage_format {
  XDIMAGE_FORMAT_ISO = 0,  /* a plain (bare) image */
  XDIMAGE_FORMAT_CCI = 1   /* a CCI: sectors LZ4-compressed */
} xdimage_format;

/* Told each file written (a split set's parts, in order). */
typedef void (*xdimage_written_fn)(void* context, const char* path);

typedef struct xdimage_write_options {
  size_t struct_size;
  xdimage_format format;
  uint64_t split_bytes;    /* parts NAME.1.EXT, ... of at most this many bytes; 0: one file */
  int level;               /* LZ4 HC level for a CCI, 1-12 (default 12) */
  unsigned threads;        /* threads compressing a CCI (default 1) */
  int has_created;         /* 0: the image is created now */
  int64_t created_unix;    /* else this, in seconds since 1970 (as xdpack's
                              SOURCE_DATE_EPOCH): the same bytes as xdpack's */
  xdimage_progress_fn progress;  /* may be NULL; asked before each file */
  xdimage_written_fn written;    /* may be NULL */
  void* context;
} xdimage_write_options;

XDIMAGE_C_API void xdimage_write_options_init(xdimage_write_options* options);

/* Writes an image at out holding the tree below dir, as xdpack DIR OUT
   does (links and special files are left out). Written to temporary files
   beside out and renamed into place: whatever fails, nothing is left
   behind and out is as it was. */
XDIMAGE_C_API xdimage_status xdimage_pack_directory(const char* dir, const char* out,
                                                    const xdimage_write_options* options);

/* An image from entries the caller supplies. */
typedef struct xdimage_writer xdimage_writer;

/* Fills buf with exactly n bytes of the file from offset; returns 0 or a
   POSIX errno value (which ends the writing). Asked in order, in pieces. */
typedef int (*xdimage_data_fn)(void* context, uint64_t offset, void* buf, size_t n);

XDIMAGE_C_API xdimage_status xdimage_writer_new(xdimage_writer** out);
XDIMAGE_C_API void xdimage_writer_free(xdimage_writer* writer);

/* A directory (those above an entry need no call of their own). path is
   path_len bytes, '/' between names. */
XDIMAGE_C_API xdimage_status xdimage_writer_add_dir(xdimage_writer* writer, const char* path,
                                                    size_t path_len);

/* A file of size bytes whose data `data` hands out with `context`. */
XDIMAGE_C_API xdimage_status xdimage_writer_add_file(xdimage_writer* writer, const char* path,
                                                     size_t path_len, uint64_t size,
                                                     xdimage_data_fn data, void* context);

/* Writes the image of the entries added so far at out (as
   xdimage_pack_directory writes). XDIMAGE_E_REFUSED for names the writer
   refuses, the message naming the entry. */
XDIMAGE_C_API xdimage_status xdimage_writer_write(xdimage_writer* writer, const char* out,
                                                  const xdimage_write_options* options);

#ifdef __cplusplus
}
#endif

#endif /* XDIMAGE_XDIMAGE_C_H */
