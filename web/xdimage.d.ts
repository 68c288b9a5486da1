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
  parts_missing: boolean; title: Title | null; title_unknown?: string;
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

export interface Progress { files: number; filesTotal: number; bytes: number; bytesTotal: number }

export interface ExtractOptions {
  /** Paths (files, or directories with all below) to extract; ASCII case ignored. */
  only?: string[];
  onProgress?: (p: Progress) => void;
  signal?: AbortSignal;
}

export interface ExtractResult { files: number; bytes: number; failures: { path: string; message: string }[] }

export interface XdImage {
  info(): Promise<ImageInfo>;
  entries(): Promise<ListEntry[]>;
  readFile(path: string): Promise<Blob>;
  extractTo(dir: FileSystemDirectoryHandle, options?: ExtractOptions): Promise<ExtractResult>;
  check(): Promise<CheckLine[]>;
  /** The value `xdunpack --digest` prints, in hex. */
  digest(): Promise<string>;
  close(): Promise<void>;
}

/** Opens an image: one File, or all parts of a split set in any order. */
export function openImage(files: File | File[] | FileList): Promise<XdImage>;

export interface PackOptions {
  format?: 'iso' | 'cci';
  /** The creation time (as SOURCE_DATE_EPOCH for xdpack); default now. */
  created?: Date;
  onProgress?: (p: Progress) => void;
  signal?: AbortSignal;
}

/** A File with its path below the packed root (or webkitRelativePath). */
export type PackFile = File & { path?: string };

export function packImage(source: FileSystemDirectoryHandle | PackFile[] | FileList,
                          fileHandle: FileSystemFileHandle,
                          options?: PackOptions): Promise<{ files: number; bytes: number }>;
