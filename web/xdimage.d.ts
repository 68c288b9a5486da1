// Types of xdimage.js: Xbox disc images in the browser, on libxdimage.
// The objects are those `xdunpack --info/--list/--check --json` print.

export interface Title {
  name: string; id: string; id_hex: string; regions: string[]; region_flags: number;
  disc: number; version: number;
}

/** What `xdunpack --info --json` prints. */
export interface ImageInfo {
  image: string; image_hex?: string;
  container: 'plain file' | 'split image' | 'CCI' | 'CSO';
  parts: number; stored_bytes: number; kind: string; offset: number; file_size: number;
  root_sector: number | null; root_size: number | null; created: string | null;
  files: number; directories: number; data_bytes: number; trimmed_size: number;
  parts_missing: boolean;
  /** Why the trimmed size is more than the files hold, as the library judges it. */
  trimmed_beyond_file: 'parts_missing' | 'damaged' | null;
  title: Title | null; title_unknown?: string;
  damaged: { path: string; path_hex?: string; problem: string; error?: string }[];
}

/** One object of `xdunpack --list --json`; a walk's problem has type "problem". */
export type ListEntry =
  | { type: 'file' | 'dir'; path: string; path_hex?: string; size: number; sector: number }
  | { type: 'problem'; message: string; path: string; path_hex?: string; problem: string; error?: string };

/** One object of `xdunpack --check --json`. */
export type CheckLine =
  | { type: 'finding'; where: string; container: boolean; byte?: number; sector?: number; finding: string }
  | { type: 'not_shown'; where: string; about: string; count: number }
  | { type: 'summary'; findings: number; files: number; directories: number; sound: boolean };

export interface Progress {
  files: number; filesTotal: number; bytes: number; bytesTotal: number;
  /** packImage into a chosen file, staged (the page not cross-origin isolated): the made image being copied into it. */
  phase?: 'copy'; copied?: number; copiedTotal?: number;
}

export interface ExtractOptions {
  /** Paths (files, or directories with all below) to extract; ASCII case ignored. */
  only?: string[];
  onProgress?: (p: Progress) => void;
  signal?: AbortSignal;
}

export interface ExtractResult { files: number; bytes: number; failures: { path: string; message: string }[] }

export interface ZipOptions extends ExtractOptions {
  /** The file to write the archive into; without one it comes back as `file`. */
  target?: FileSystemFileHandle;
  /** The name of the File handed back (default: image.zip). */
  name?: string;
}

export interface ZipResult extends ExtractResult {
  /** The archive's size in bytes. */
  size: number;
  /** The archive, on disk in the origin-private file system; null when written into `target`. */
  file: File | null;
}

export interface XdImage {
  info(): Promise<ImageInfo>;
  entries(): Promise<ListEntry[]>;
  /** The file's bytes, staged on disk (the origin-private file system) where the browser has one. */
  readFile(path: string): Promise<Blob>;
  /** The file's bytes written into a file handle (a save picker's), a piece at a time. */
  saveFile(path: string, fileHandle: FileSystemFileHandle): Promise<void>;
  extractTo(dir: FileSystemDirectoryHandle, options?: ExtractOptions): Promise<ExtractResult>;
  /** The tree as a ZIP archive: stored entries, ZIP64 where needed, streamed. */
  zip(options?: ZipOptions): Promise<ZipResult>;
  check(): Promise<CheckLine[]>;
  /** The value `xdunpack --digest` prints, in hex. */
  digest(): Promise<string>;
  close(): Promise<void>;
}

/** Opens an image: one File, or all parts of a split set in any order. */
export function openImage(files: File | File[] | FileList): Promise<XdImage>;

export interface PackOptions {
  format?: 'iso' | 'cci';
  /** The File's name when no file handle is given (default image.iso or image.cci). */
  name?: string;
  /** The creation time (as SOURCE_DATE_EPOCH for xdpack); default now. */
  created?: Date;
  onProgress?: (p: Progress) => void;
  signal?: AbortSignal;
}

/** A File with its path below the packed root (or webkitRelativePath). */
export type PackFile = File & { path?: string };

/**
 * Into the file handle: as the image is made where the page is cross-origin
 * isolated, else staged and copied in once whole; a failed or cancelled run
 * leaves the file as it was. Without a file handle, the image comes back as
 * `file`, on disk in the origin-private file system.
 */
export function packImage(source: FileSystemDirectoryHandle | PackFile[] | FileList,
                          fileHandle: FileSystemFileHandle | null,
                          options?: PackOptions): Promise<{ files: number; bytes: number; file?: File }>;
