"""The size and checksums of a file, as the fake store states them for the
files it serves (the e2e fixture writes the same into its catalogue)."""
import hashlib


def digests(path):
    """(size in bytes, MD5 hex, SHA-256 hex) of the file at `path`."""
    md5, sha256, size = hashlib.md5(), hashlib.sha256(), 0
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            md5.update(piece)
            sha256.update(piece)
            size += len(piece)
    return size, md5.hexdigest(), sha256.hexdigest()
