/* xdls: libxdimage from C.
 *
 *   xdls IMAGE...          what the image is (a split set: its parts, in any
 *                          order), then every entry
 *   xdls IMAGE -c PATH     the bytes of one file, to standard output
 *   xdls IMAGE -x DEST     extracts the tree below DEST, with progress
 *
 * Build against an installed libxdimage:
 *   cmake -S examples/c -B build-c -DCMAKE_PREFIX_PATH=PREFIX && cmake --build build-c
 *   cc -std=c99 -o xdls examples/c/xdls.c $(pkg-config --cflags --libs xdimage)
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xdimage/xdimage_c.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

static int fail(const char* what) {
  fprintf(stderr, "xdls: %s: %s\n", what, xdimage_errmsg());
  return 1;
}

static int list(xdimage_image* image, const char* name) {
  xdimage_info info;
  memset(&info, 0, sizeof info);
  info.struct_size = sizeof info;
  if (xdimage_get_info(image, &info) != XDIMAGE_OK) return fail("info");
  printf("%s: %s, %s, %" PRIu64 " part(s), %" PRIu64 " files\n", name, info.kind, info.container, info.parts,
         info.files);
  if (info.title_known)
    printf("title: %s (%s), %s\n", info.title_name, info.title_id_text, info.title_regions_text);
  else
    printf("title: none (%s)\n", info.title_reason);

  xdimage_walk* walk = NULL;
  if (xdimage_walk_start(image, &walk) != XDIMAGE_OK) return fail("walk");
  xdimage_entry e;
  e.struct_size = sizeof e;
  int status = 0;
  for (;;) {
    const xdimage_status s = xdimage_walk_next(walk, &e);
    if (s == XDIMAGE_DONE) break;
    if (s != XDIMAGE_OK) {
      /* A damaged part of the tree: told, and the walk goes on. */
      fprintf(stderr, "xdls: %s\n", xdimage_errmsg());
      status = 1;
      continue;
    }
    if (e.is_dir)
      printf("%12s  %.*s/\n", "-", (int)e.path_len, e.path);
    else
      printf("%12" PRIu64 "  %.*s\n", e.size, (int)e.path_len, e.path);
  }
  xdimage_walk_free(walk);
  return status;
}

static int cat(xdimage_image* image, const char* path) {
  xdimage_entry e;
  e.struct_size = sizeof e;
  if (xdimage_find(image, path, strlen(path), &e) != XDIMAGE_OK) return fail(path);
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY); /* the bytes as they are, no CR added */
#endif
  char buf[65536];
  uint64_t at = 0;
  while (at < e.size) {
    size_t got = 0;
    if (xdimage_read(image, &e, at, buf, sizeof buf, &got) != XDIMAGE_OK) return fail(path);
    fwrite(buf, 1, got, stdout);
    at += got;
  }
  return 0;
}

static int progress(void* context, uint64_t files, uint64_t files_total, uint64_t bytes, uint64_t bytes_total) {
  (void)context;
  fprintf(stderr, "\r%" PRIu64 "/%" PRIu64 " files, %" PRIu64 "/%" PRIu64 " bytes", files, files_total, bytes,
          bytes_total);
  return 0; /* anything else would stop the extraction */
}

static void failure(void* context, const char* path, size_t path_len, const char* message) {
  (void)context;
  fprintf(stderr, "\nxdls: %.*s: %s\n", (int)path_len, path, message);
}

static int extract(xdimage_image* image, const char* dest) {
  xdimage_extract_options o;
  xdimage_extract_options_init(&o);
  o.progress = progress;
  o.failure = failure;
  xdimage_extract_result r;
  r.struct_size = sizeof r;
  if (xdimage_extract(image, dest, &o, &r) != XDIMAGE_OK) return fail(dest);
  fprintf(stderr, "\n%" PRIu64 " files, %" PRIu64 " bytes, %" PRIu64 " failures\n", r.files, r.bytes, r.failures);
  return r.failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: xdls IMAGE... | xdls IMAGE -c PATH | xdls IMAGE -x DEST\n");
    return 2;
  }
  int parts = argc - 1;
  const char* mode = NULL;
  if (argc == 4 && (strcmp(argv[2], "-c") == 0 || strcmp(argv[2], "-x") == 0)) {
    parts = 1;
    mode = argv[2];
  }
  xdimage_image* image = NULL;
  const xdimage_status s = parts == 1 ? xdimage_open(argv[1], NULL, &image)
                                      : xdimage_open_parts((const char* const*)(argv + 1), (size_t)parts, NULL, &image);
  if (s != XDIMAGE_OK) {
    fprintf(stderr, "xdls: %s (%s)\n", xdimage_errmsg(), xdimage_status_name(s));
    return 1;
  }
  int status;
  if (mode == NULL)
    status = list(image, argv[1]);
  else if (mode[1] == 'c')
    status = cat(image, argv[3]);
  else
    status = extract(image, argv[3]);
  xdimage_close(image);
  return status;
}
