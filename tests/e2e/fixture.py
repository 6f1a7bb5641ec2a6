"""The shared end-to-end fixture: the project's fake store over HTTPS with its
own test CA, loaded with the demo catalogue, and the test build of the app
in a throwaway HOME pointed at it.

    from fixture import Store, App
    store = Store()                     # started and loaded
    app = App(store, sys.argv[1])       # the window, under WebKitWebDriver
    ok, reply = app.driver.invoke("api_login", {...})
    app.close(); store.stop()

Store() writes the catalogue's files (RAR volumes with the project's own
writer, covers, the update archive, a signed self-update release) into a
temporary folder, starts tests/support/test_server/test_server.py on a free
loopback port, hands it the accounts and libraries, and installs the fault
rule of the library that fails once. Everything it writes stays in its
temporary folder, which stop() removes.

App() starts velmora-manager-test --automation under WebKitWebDriver with
HOME (and the XDG folders inside it) in a fresh temporary folder, the test
hooks pointing at the store, and, unless seed=False, the catalogue's older
copy of the library with an update installed there beforehand.

Paths: the app's path is argv[1] of the test script, the build folder
argv[2]; the RAR tool vkcm-fixture-rar is looked up beside the app, then in
<build>/bin (VKCM_FIXTURE_RAR overrides both).
"""
import base64
import copy
import json
import os
import secrets
import shutil
import signal
import sqlite3
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import demo_catalogue  # noqa: E402
# The e2e tests and scripts/demo.py take these from here too.
from process_tree import alive as _alive, children as _children_of, descendants as _descendants  # noqa: E402,F401
from process_tree import stop as _stop  # noqa: E402
from file_digest import digests as _digests  # noqa: E402
from webdriver import PATIENCE, Driver  # noqa: E402

SERVER_SCRIPT = os.path.join(ROOT, "tests", "support", "test_server", "test_server.py")
RELEASE_SCRIPT = os.path.join(ROOT, "scripts", "make-release.sh")
BUNDLE_ID = "com.velmora.manager"
API_PATH = "/shipvault/api/1.0/"


class FixtureError(Exception):
    pass


def _argv(i):
    return sys.argv[i] if len(sys.argv) > i and sys.argv[i] else None


def _build_dir():
    return _argv(2) or os.environ.get("VKCM_BUILD_DIR") or os.path.join(ROOT, "build")


def find_rar_tool(build_dir=None, app_binary=None):
    """The path of vkcm-fixture-rar (built with the tests)."""
    candidates = [os.environ.get("VKCM_FIXTURE_RAR")]
    for app in (app_binary, _argv(1)):
        if app:
            candidates.append(os.path.join(os.path.dirname(os.path.abspath(app)), "vkcm-fixture-rar"))
    candidates.append(os.path.join(build_dir or _build_dir(), "bin", "vkcm-fixture-rar"))
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise FixtureError("vkcm-fixture-rar not found (build the tests first): looked at "
                       + ", ".join(p for p in candidates if p))


def _cache_value(build_dir, name):
    """A value of the build's CMake cache."""
    cache = os.path.join(build_dir or _build_dir(), "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.partition("=")
                if sep and key.split(":", 1)[0] == name:
                    return value.strip()
    except OSError as e:
        raise FixtureError("cannot read %s: %s (build first)" % (cache, e)) from None
    raise FixtureError("%s names no %s (configure the build again)" % (cache, name))


def app_version(build_dir=None):
    """The version the build's programs report."""
    return _cache_value(build_dir, "VKCM_BUILD_VERSION")


def next_release_folder(folder, build_dir=None):
    """An application folder as the self-update's release of the next version
    ships it: the build's velmora-manager-test-next (the test build one patch
    level up) under the test build's name, with the unrar tool and the
    starter (see install_app_copy). Answers its version."""
    build = build_dir or _build_dir()
    binary = os.path.join(build, "bin", "velmora-manager-test-next")
    if not os.access(binary, os.X_OK):
        raise FixtureError("%s is missing (build the tests first)" % binary)
    version = _cache_value(build, "VKCM_NEXT_VERSION")
    install_app_copy(binary, folder, version, name="velmora-manager-test")
    return version


def next_version(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def png(width, height, colour):
    """A cover picture: a diagonal shade of one colour, as a PNG file's bytes."""
    r, g, b = colour
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            t = (x + y) / (width + height)
            shade = 0.55 + 0.45 * (1 - t)
            rows += bytes((min(255, int(r * shade + 40 * t)), min(255, int(g * shade + 40 * t)),
                           min(255, int(b * shade + 40 * t))))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def _write_archive(tool, folder, lib, spec, seed):
    """Writes one archive of a library under its top folder (the library's
    "top", else its name); answers its volumes' paths."""
    top = lib.get("top", lib["prod_name"])
    args = [tool, "--out", folder, "--base", spec["base"]]
    if spec.get("volume_size"):
        args += ["--volume-size", str(spec["volume_size"])]
    if spec.get("whole_members"):
        args.append("--whole-members")
    if spec.get("format") == "rar4":
        args.append("--rar4")
    args += ["dir:" + top, "text:%s/%s=%s library descriptor\n" % (top, lib["nicnt_name"], lib["prod_name"])]
    with tempfile.TemporaryDirectory(prefix="vkcm-entries-") as scratch:
        for i, (name, content) in enumerate(spec["entries"]):
            if isinstance(content, int):
                args.append("gen:%s/%s=%d@%d" % (top, name, content, seed * 100 + i))
            elif isinstance(content, bytes):
                source = os.path.join(scratch, str(i))
                with open(source, "wb") as f:
                    f.write(content)
                args.append("file:%s/%s=%s" % (top, name, source))
            else:
                args.append("text:%s/%s=%s" % (top, name, content))
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise FixtureError("vkcm-fixture-rar failed: " + result.stderr.strip())
    return [line for line in result.stdout.splitlines() if line]


def _file_record(pn, path, file_id, first_file, kind):
    size, md5, sha256 = _digests(path)
    return {"file_id": file_id, "path": "%d/%s" % (pn, os.path.basename(path)),
            "file_title": os.path.basename(path), "first_file": first_file, "type": kind,
            "size": size, "md5": md5, "sha256": sha256}


def _store_file(lib, record):
    """A file as the fake store lists it; without checksums when the
    library says so ("checksums": False)."""
    out = {k: record[k] for k in ("file_id", "path", "file_title", "first_file", "type")}
    if lib.get("checksums") is False:
        out.update(md5_checksum=None, sha256_checksum=None)
    return out


def build_library_files(files_root, tool, lib, seed):
    """Writes one library's archives, manual and cover under files_root and
    answers (catalogue entry, store record).

    The catalogue entry is the library's data with "nicnt_name" and its
    "files" and "updates" (file_id, path, file_title, first_file, type,
    size, md5, sha256, and "unlisted" for a volume the store leaves out).
    Optional keys of a library beyond the demo's: "top" (the archive's top
    folder, when the name cannot be one), "manual" (a PDF's bytes, listed
    before the archive), "update_manual" (the same for the update's list),
    "checksums": False (the store gives none) and "unlisted" (volume numbers
    of the full download that the store's list leaves out); of an archive:
    "whole_members" (volumes end where a member ends) and bytes as an
    entry's exact content."""
    lib = copy.deepcopy(lib)
    pn = lib["prod_num"]
    lib.setdefault("nicnt_name", lib.get("top", lib["prod_name"]) + ".nicnt")
    folder = os.path.join(files_root, str(pn))
    os.makedirs(folder, exist_ok=True)
    lib["files"] = []
    if lib.get("manual") is not None:
        manual = os.path.join(folder, "manual.pdf")
        with open(manual, "wb") as f:
            f.write(lib["manual"])
        lib["files"].append(_file_record(pn, manual, "%d-m" % pn, 0, "pdf"))
    updates = []
    if lib.get("update_manual") is not None:
        manual = os.path.join(folder, "update-manual.pdf")
        with open(manual, "wb") as f:
            f.write(lib["update_manual"])
        updates.append(_file_record(pn, manual, "%d-um" % pn, 0, "pdf"))
    for key, spec, kind, id_prefix in (("files", lib["archive"], "rar", "%d-" % pn),
                                       ("updates", lib.get("update"), "update", "%d-u" % pn)):
        records = lib[key] if key == "files" else updates
        if spec:
            volumes = _write_archive(tool, folder, lib, spec, seed if key == "files" else seed + 50)
            for i, volume in enumerate(volumes, start=1):
                record = _file_record(pn, volume, id_prefix + str(i), 1 if i == 1 else 0, kind)
                if key == "files" and i in lib.get("unlisted", ()):
                    record["unlisted"] = True
                records.append(record)
        lib[key] = records
    os.makedirs(os.path.join(files_root, "covers"), exist_ok=True)
    with open(os.path.join(files_root, "covers", "%d.png" % pn), "wb") as f:
        f.write(png(240, 240, lib["cover"]))
    record = {k: lib[k] for k in ("prod_num", "prod_name", "date", "serial_no", "download_code", "prod_version",
                                  "discontinued", "display_version", "nicnt_name", "change_log")}
    record["files"] = [_store_file(lib, f) for f in lib["files"] if not f.get("unlisted")]
    record["updates"] = [_store_file(lib, f) for f in lib["updates"]]
    return lib, record


def _store_account(account):
    a = copy.deepcopy(account)
    a["secret"] = secrets.token_hex(16)
    return a


def build_catalogue_files(files_root, tool):
    """Writes every library's archives and cover under files_root and answers
    (catalogue, store data): the catalogue as tests read it (the demo data
    with each library's "files" and "updates", see build_library_files) and
    the fake store's accounts and libraries."""
    catalogue = {"accounts": copy.deepcopy(demo_catalogue.ACCOUNTS), "libraries": []}
    store_libs = []
    for seed, lib in enumerate(demo_catalogue.LIBRARIES, start=1):
        entry, record = build_library_files(files_root, tool, lib, seed)
        catalogue["libraries"].append(entry)
        store_libs.append(record)
    accounts = [_store_account(a) for a in catalogue["accounts"]]
    return catalogue, {"accounts": accounts, "libraries": store_libs}


def _fault_rules(catalogue):
    rules = []
    for lib in catalogue["libraries"]:
        if lib.get("fault") and lib["files"]:
            rule = dict(lib["fault"])
            rule["path"] = "/files/" + lib["files"][0]["path"]
            rules.append(rule)
    return rules


class Store:
    """The fake store with the demo catalogue (see the module's text)."""

    def __init__(self, build_dir=None, faults=True, root=None, release=True):
        self.build_dir = build_dir or _build_dir()
        self._tmp = tempfile.TemporaryDirectory(prefix="vkcm-store-", dir=root)
        self.folder = self._tmp.name
        self.files_root = os.path.join(self.folder, "files")
        self._proc = None
        try:
            tool = find_rar_tool(self.build_dir)
            self.catalogue, self._store_data = build_catalogue_files(self.files_root, tool)
            self._start()
            self.control("POST", "store", self._store_data)
            if faults:
                self.install_faults()
            self._make_key()
            self.release_version = None
            if release:
                self.make_release(next_version(app_version(self.build_dir)))
        except BaseException:
            self.stop()
            raise

    # ---- the server ----------------------------------------------------

    def _start(self):
        self._proc = subprocess.Popen(
            [sys.executable, SERVER_SCRIPT, "--cert-dir", os.path.join(self.folder, "certs"),
             "--files-root", self.files_root],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        line = self._proc.stdout.readline()
        if not line:
            raise FixtureError("the test server did not start")
        ready = json.loads(line)
        self.port = ready["port"]
        self.ca_file = ready["ca_file"]
        self.base = "https://127.0.0.1:%d" % self.port
        self.site_root = self.base + "/"
        self.store_url = self.base + API_PATH
        self.update_endpoint = self.base + "/downloads/latest.json"
        self._ssl = ssl.create_default_context(cafile=self.ca_file)

    def control(self, method, name, body=None):
        """The test server's /__control/ interface; answers the JSON reply."""
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + "/__control/" + name, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=self._ssl, timeout=30) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise FixtureError("control %s %s: %s" % (method, name, e.read().decode(errors="replace"))) from None

    def add(self, accounts, libraries):
        """Extra accounts and libraries for one test (the demo catalogue's
        shape, see build_library_files): their files are written, the store
        serves them beside the demo's, and the catalogue lists them (so an
        App made afterwards also seeds their installed older copies). The
        store forgets its sessions: add before anyone signs in."""
        tool = find_rar_tool(self.build_dir)
        for lib in libraries:
            entry, record = build_library_files(self.files_root, tool, lib, len(self.catalogue["libraries"]) + 1)
            self.catalogue["libraries"].append(entry)
            self._store_data["libraries"].append(record)
        for account in accounts:
            self.catalogue["accounts"].append(copy.deepcopy(account))
            self._store_data["accounts"].append(_store_account(account))
        self.control("POST", "store", self._store_data)

    def file_path(self, record):
        """The served file of a catalogue file record."""
        return os.path.join(self.files_root, record["path"])

    def install_faults(self):
        """(Again) the fault rules of the catalogue: the library that fails once."""
        for rule in _fault_rules(self.catalogue):
            self.control("POST", "faults", rule)

    def otp(self, account):
        """The one-time code the store expects now for an account (or None)."""
        return self.control("GET", "otp?ai=" + account["authy_id"])["otp"]

    def requests_to(self, path):
        return [r for r in self.control("GET", "requests") if r["path"] == path]

    def file_url(self, relative):
        return self.base + "/files/" + urllib.request.quote(relative)

    def app_env(self):
        """The test hooks that point the test build at this store."""
        env = {"VKCM_TEST_CA_FILE": self.ca_file, "VKCM_TEST_STORE_URL": self.store_url,
               "VKCM_TEST_SITE_ROOT": self.site_root, "VKCM_TEST_UPDATE_ENDPOINT": self.update_endpoint}
        if self.update_pubkey:
            env["VKCM_TEST_UPDATE_PUBKEY"] = self.update_pubkey
        return env

    # ---- the self-update release ----------------------------------------

    def _make_key(self):
        """This store's release signing key (minisign, no password); the app
        gets its public key through VKCM_TEST_UPDATE_PUBKEY."""
        keys = os.path.join(self.folder, "keys")
        os.makedirs(keys, exist_ok=True)
        pub, self._release_key = os.path.join(keys, "release.pub"), os.path.join(keys, "release.key")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", self._release_key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(pub, "rb") as f:
            self.update_pubkey = base64.b64encode(f.read()).decode("ascii")

    def make_release(self, version, app_dir=None, on_start=None):
        """A signed release of `version` (the folder app_dir, or a small
        stand-in application) with its manifest at /downloads/latest.json,
        made by scripts/make-release.sh with this store's key. on_start, if
        given, receives the script's process (so a caller can end it)."""
        key = self._release_key
        if app_dir is None:
            app_dir = os.path.join(self.folder, "release-app")
            os.makedirs(app_dir, exist_ok=True)
            for exe in ("velmora-manager", "velmora-manager-test", "unrar"):
                path = os.path.join(app_dir, exe)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\necho %s %s\n" % (exe, version))
                os.chmod(path, 0o755)
        scratch = os.path.join(self.folder, "scratch")
        os.makedirs(scratch, exist_ok=True)
        # Built aside and moved in whole, so the feed never shows half a release.
        out = os.path.join(self.folder, "release-out")
        shutil.rmtree(out, ignore_errors=True)
        proc = subprocess.Popen(
            ["bash", RELEASE_SCRIPT, "--app-dir", app_dir, "--key", key, "--out", out, "--version", version,
             "--notes", "Velmora Manager %s: faster downloads." % version, "--base-url", self.base + "/downloads"],
            env=dict(os.environ, TMPDIR=scratch), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        if on_start:
            on_start(proc)
        _, err = proc.communicate()
        if proc.returncode != 0:
            raise FixtureError("make-release.sh failed: " + err.strip())
        downloads = os.path.join(self.files_root, "downloads")
        os.makedirs(downloads, exist_ok=True)
        names = sorted(os.listdir(out), key=lambda n: n == "latest.json")  # the manifest last
        for name in names:
            os.replace(os.path.join(out, name), os.path.join(downloads, name))
        self.release_version = version

    def stop(self):
        if self._proc is not None:
            try:
                self._proc.stdin.close()
            except OSError:
                pass
            _stop(self._proc)
            self._proc.stdout.close()
            self._proc = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None


# ---- the app's throwaway HOME ---------------------------------------------

def home_layout(home):
    """HOME's folders as the app sees them."""
    data_home = os.path.join(home, ".local", "share")
    return {"data_home": data_home, "config_home": os.path.join(home, ".config"),
            "cache_home": os.path.join(home, ".cache"), "data_dir": os.path.join(data_home, BUNDLE_ID),
            "download_dir": os.path.join(home, "Velmora Sample Libraries")}


def app_environment(store, home, base=None):
    """The environment of the test build: HOME and the XDG folders inside
    `home`, the store's test hooks, and the recorder of opened URLs."""
    paths = home_layout(home)
    env = dict(os.environ if base is None else base)
    env.update(HOME=home, XDG_DATA_HOME=paths["data_home"], XDG_CONFIG_HOME=paths["config_home"],
               XDG_CACHE_HOME=paths["cache_home"])
    env.update(store.app_env())
    return env


_LIBRARIES_TABLE = (
    "CREATE TABLE if not exists libraries ( `prod_num` INTEGER, `prod_name` TEXT, `date_purchased` INTEGER, "
    "`thumb` TEXT, `serial_no` TEXT, `download_code` TEXT, `user_id` INTEGER, `is_update` INTEGER, "
    "`download_state` TEXT, `is_installed` INTEGER, `install_location` TEXT, `download_count` INTEGER, "
    "`version_installed` TEXT, `version_latest` TEXT, `discontinued` INTEGER, `display_version_installed` TEXT, "
    "`display_version_latest` TEXT, `nicnt_name` TEXT, `change_log` TEXT, PRIMARY KEY(`prod_num`) )")


def with_extra_libraries(store_data, username, count, first_prod, name, initials, code):
    """A copy of the fake store's data in which `username` also owns `count`
    libraries without files, "{name} 00" on, bought before the others."""
    data = copy.deepcopy(store_data)
    owner = next(a for a in data["accounts"] if a["username"] == username)
    for i in range(count):
        pn = first_prod + i
        owner["libraries"].append(pn)
        data["libraries"].append({
            "prod_num": pn, "prod_name": "%s %02d" % (name, i), "date": 1_500_000_000 - i * 3600,
            "serial_no": "%s%02d-0000-0000" % (initials, i), "download_code": "%s-%d" % (code, pn),
            "prod_version": "1.0.0", "discontinued": 0, "display_version": "1.0",
            "nicnt_name": "%s %02d.nicnt" % (name, i), "change_log": "", "files": [], "updates": []})
    return data


def seed_installed(catalogue, home):
    """Puts the older installed copy of each library that has an update into
    HOME: the library folder in the download folder (its "<name>.nicnt",
    samples and a version.lib of the older version) and its row in the app's
    database, installed at that version for the first account that owns it.
    The app migrates the rest of the database at start-up; the sign-in then
    stores the store's newer version beside it, so the update is offered."""
    paths = home_layout(home)
    rows = []
    for lib in catalogue["libraries"]:
        installed = lib.get("installed")
        if not installed:
            continue
        owner = next((a for a in catalogue["accounts"] if lib["prod_num"] in a["libraries"]), None)
        if owner is None:
            continue
        folder = os.path.join(paths["download_dir"], lib["prod_name"])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, lib["nicnt_name"]), "w") as f:
            f.write("%s library descriptor\n" % lib["prod_name"])
        for name, content in installed["entries"]:
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                if isinstance(content, str):
                    f.write(content.encode())
                else:
                    line = ("%s %s %s\n" % (lib["prod_name"], installed["version"], name)).encode()
                    f.write((line * (content // len(line) + 1))[:content])
        with open(os.path.join(folder, "version.lib"), "w", encoding="utf-8") as f:
            f.write(json.dumps({"prod_num": lib["prod_num"], "name": lib["prod_name"], "version": installed["version"],
                                "display_version": installed["display_version"]},
                               separators=(",", ":"), ensure_ascii=False))
        rows.append((lib["prod_num"], lib["prod_name"], lib["date"], lib["serial_no"], lib["download_code"],
                     owner["user_id"], folder, installed["version"], installed["version"], lib["discontinued"],
                     installed["display_version"], installed["display_version"], lib["nicnt_name"],
                     lib["change_log"]))
    if not rows:
        return
    os.makedirs(paths["data_dir"], mode=0o700, exist_ok=True)
    db_path = os.path.join(paths["data_dir"], "vkcm.db")
    with sqlite3.connect(db_path) as db:
        db.execute(_LIBRARIES_TABLE)
        db.executemany(
            "INSERT OR REPLACE INTO libraries (prod_num, prod_name, date_purchased, thumb, serial_no, download_code,"
            " user_id, download_state, is_installed, install_location, version_installed, version_latest,"
            " discontinued, display_version_installed, display_version_latest, nicnt_name, change_log)"
            " VALUES (?, ?, ?, '', ?, ?, ?, 'INSTALLED', 'INSTALLED', ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.close()
    os.chmod(db_path, 0o600)


def install_app_copy(binary, folder, version, name=None):
    """An application folder as a release installs it: the app (named `name`,
    by default as it is), the unrar tool found beside it, a "velmora-manager"
    that starts it, and the release marker, so the self-update may replace
    the folder. Answers the copied app's path."""
    os.makedirs(folder, exist_ok=True)
    name = name or os.path.basename(binary)
    target = os.path.join(folder, name)
    shutil.copy2(binary, target)
    unrar = os.path.join(os.path.dirname(os.path.abspath(binary)), "unrar")
    if os.path.isfile(unrar):
        shutil.copy2(unrar, os.path.join(folder, "unrar"))
    if name != "velmora-manager":
        starter = os.path.join(folder, "velmora-manager")
        with open(starter, "w") as f:
            f.write('#!/bin/sh\nexec "$(dirname "$0")/%s" "$@"\n' % name)
        os.chmod(starter, 0o755)
    with open(os.path.join(folder, ".velmora-release"), "w") as f:
        f.write("velmora-manager %s\n" % version)
    return target


class App:
    """The test build in its window, driven through WebKitWebDriver, in a
    throwaway HOME pointed at `store` (see the module's text). With
    from_copy=True the app runs from a copy in HOME/app that carries the
    release marker, so the self-update can install the store's release over
    it (the store's stand-in release holds scripts: do not restart into it)."""

    def __init__(self, store, binary, home=None, extra_env=None, seed=True, from_copy=False):
        self.store = store
        self._tmp = None
        if home is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="vkcm-home-")
            home = self._tmp.name
        self.home = home
        if from_copy:
            binary = install_app_copy(binary, os.path.join(home, "app"), app_version(store.build_dir))
        self.binary = binary
        paths = home_layout(home)
        self.data_dir = paths["data_dir"]
        self.download_dir = paths["download_dir"]
        self.open_log = os.path.join(home, "opened-urls.txt")
        self.folder_answer_file = os.path.join(home, "folder-answer.txt")
        if seed and not os.path.exists(os.path.join(self.data_dir, "vkcm.db")):
            seed_installed(store.catalogue, home)
        self.env = app_environment(store, home)
        self.env.update(VKCM_TEST_OPEN_LOG=self.open_log, VKCM_TEST_FOLDER_ANSWER=self.folder_answer_file)
        self.env.pop("WEBKIT_INSPECTOR_SERVER", None)
        self.env.update(extra_env or {})
        self.driver = None
        self._launch()

    def _launch(self):
        self.driver = Driver(self.binary, ["--automation"], env=self.env)
        self.driver.wait_for("return document.documentElement.getAttribute('data-ready') === 'true'", timeout=60)

    def opened_urls(self):
        try:
            with open(self.open_log, encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def answer_folder(self, path):
        """What the folder picker answers from now on: `path`, or cancelled
        for None."""
        with open(self.folder_answer_file, "w", encoding="utf-8") as f:
            f.write("" if path is None else path + "\n")

    def _quit(self):
        if self.driver is None:
            return
        d, self.driver = self.driver, None
        d.close()  # waits for the app and its web processes to go

    def restart(self):
        """Closes the window and starts the app again on the same HOME."""
        self._quit()
        self._launch()

    def kill_and_restart(self):
        """Ends the app at once with SIGKILL, as a crash or a forced quit
        does (its children go with it), and starts it again on the same
        HOME."""
        name = os.path.basename(self.binary)[:15]  # /proc's command name
        app = []
        for pid in _descendants(self.driver.proc.pid):
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == name:
                        app.append(pid)
            except OSError:
                pass
        if not app:
            raise FixtureError("the app's process was not found")
        for pid in app:
            os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 30
        while any(_alive(pid) for pid in app) and time.time() < deadline:
            time.sleep(0.1)
        self.restart()

    def close(self):
        self._quit()
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None


def sign_in(driver, account, agree=True, field_timeout=PATIENCE):
    """Signs in through the login form with `account`: on a fresh start
    (agree=True) after "I Agree" on the licence agreement, else after a
    sign-out, over the user name the form may still hold. The caller waits
    for the page the sign-in lands on."""
    if agree:
        driver.click(driver.find_text("I Agree", timeout=30))
        driver.type(driver.find_label("USERNAME", timeout=field_timeout), account["username"])
    else:
        name = driver.find_label("USERNAME", timeout=field_timeout)
        if driver.attribute(name, "value") != account["username"]:
            driver.clear(name)
            driver.type(name, account["username"])
    driver.type(driver.find_label("PASSWORD"), account["password"])
    driver.click(driver.find_label("LOGIN"))


class BenchRun:
    """The store and window of a benchmark script, from its arguments (the
    test build's path, then the build folder, by default the folder above
    the app's): the store without the fault rule or a release, and the app
    on a fresh HOME without installed libraries, opened by open() (which
    closes the window before). `with BenchRun(sys.argv) as run:` closes the
    window and stops the store at the end."""

    def __init__(self, argv):
        self.app_path = argv[1]
        build = argv[2] if len(argv) > 2 else os.path.dirname(os.path.dirname(os.path.abspath(self.app_path)))
        self.store = Store(build_dir=build, faults=False, release=False)
        self.app = None

    def open(self):
        self.close()
        self.app = App(self.store, self.app_path, seed=False)
        return self.app

    def close(self):
        if self.app is not None:
            app, self.app = self.app, None
            app.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.close()
        finally:
            self.store.stop()
