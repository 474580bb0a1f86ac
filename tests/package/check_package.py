"""Checks the archive that ships gamedetect: exactly the expected files under one top folder,
gamedetect's licence and the note on which text covers what, the version resource and
application manifest of each Windows program, the version the tools print, the host library
(on Linux the packaged Python module loads the packaged library and runs the packaged agent;
the Windows DLL needs no DLL of the compiler's and exports the interface), and a product's
own catalog put into the packaged agent with nothing but the package: the copy says hello with
the product's catalogVersion and detects the packaged fake game under the product's gameId,
keeps its resources, takes a second catalog in place of the first, and ends with exit 101
before "hello" when its catalog is damaged.

Usage: check_package.py --archive ARCHIVE --source SOURCE_DIR --version X.Y.Z
                        [--windres WINDRES] [--objdump OBJDUMP] [--emulator WINE]
"""

import argparse
import dataclasses
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

RUN_TIMEOUT_S = 120


@dataclasses.dataclass(frozen=True)
class Layout:
    bindir: str
    docdir: str
    suffix: str
    licenses: tuple
    host_library: tuple  # the host library's files: libraries, header, Python module
    python_dir: str


COMMON_LICENSES = ("nlohmann-json.txt", "gcc-runtime-library-exception-3.1.txt", "GPL-3.0.txt")
LAYOUTS = {
    ".zip": Layout("", "", ".exe", COMMON_LICENSES + (
        "mingw-w64.txt", "GPL-2.0.txt", "LGPL-2.0.txt", "LGPL-2.1.txt"),
        ("gamedetect_host.dll", "gamedetect_host.py", "include/gamedetect_host.h",
         "lib/libgamedetect_host.a", "lib/libgamedetect_host.dll.a"), ""),
    ".tar.gz": Layout("bin/", "share/doc/gamedetect/", "", COMMON_LICENSES + (
        "glibc.txt", "LGPL-2.1.txt", "GPL-2.0.txt"),
        ("lib/libgamedetect_host.so", "lib/libgamedetect_host.a", "include/gamedetect_host.h",
         "lib/python/gamedetect_host.py"), "lib/python"),
}
# The host library's interface, which the DLL exports.
HOST_FUNCTIONS = ("gd_host_version", "gd_host_options_init", "gd_host_create", "gd_host_next_event",
                  "gd_host_wait_handle", "gd_host_set_detection", "gd_host_sleep",
                  "gd_host_scan_now", "gd_host_shutdown", "gd_host_destroy")
# The packaged Python module, run from the package alone: the library found beside it, the
# packaged agent started and shut down.
PYTHON_HOST_RUN = """
import sys
import gamedetect_host as gd
print(gd.version())
with gd.Host(sys.argv[1], hello_timeout=60) as host:
    for event in host.events():
        if isinstance(event, gd.StateEvent) and event.state == gd.AgentState.RUNNING:
            host.shutdown()
        if isinstance(event, gd.ExitEvent):
            print(event.reason.name)
"""
PROGRAMS = ("gamedetect", "gamedetect-scan", "gamedetect-fakegame", "gamedetect-catalog")
TOOLS = ("gamedetect-scan", "gamedetect-fakegame", "gamedetect-catalog")

# The Windows versions each manifest declares.
SUPPORTED_OS = {
    "Windows 10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
    "Windows 8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "Windows 8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "Windows 7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
}

ARGS = None

# A product's catalog of three games; the fake game is started as the second one's program.
PRODUCT_CATALOG = {"catalogVersion": 42, "games": [
    {"gameId": "acme-racer", "displayName": "ACME Racer", "executableNames": ["acmeracer.exe"]},
    {"gameId": "acme-quest", "displayName": "ACME Quest", "executableNames": ["acmequest.exe"]},
    {"gameId": "acme-tactics", "displayName": "ACME Tactics",
     "executableNames": ["acmetactics.exe"]},
]}
# Lines that make the agent scan twice (at once after each line) and then end.
TWO_SCANS = b'{"kind":"config","detect":true}\n\n{"kind":"shutdown"}\n'


def layout_of(archive):
    for suffix, layout in LAYOUTS.items():
        if archive.endswith(suffix):
            return suffix, layout
    raise ValueError(f"not a package archive: {archive}")


def shipped_docs(source):
    """The protocol reference and schemas of the source tree, as paths under docs/."""
    found = []
    root = os.path.join(source, "docs")
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith((".md", ".json")):
                path = os.path.relpath(os.path.join(folder, name), source)
                found.append(path.replace(os.sep, "/"))
    return found


def check_resources(test, path, name):
    """The version resource and manifest of the Windows program at `path`, first named `name`."""
    version = ARGS.version
    numbers = ", ".join(version.split(".") + ["0"])
    rc = subprocess.run(
        [ARGS.windres, "-i", path, "-O", "rc"],
        capture_output=True, text=True, check=True, timeout=RUN_TIMEOUT_S).stdout
    values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', rc))
    test.assertEqual(
        {k: values.get(k) for k in
         ("ProductName", "FileVersion", "ProductVersion", "OriginalFilename")},
        {"ProductName": "gamedetect", "FileVersion": version,
         "ProductVersion": version, "OriginalFilename": name + ".exe"})
    for key in ("FileDescription", "CompanyName", "LegalCopyright"):
        test.assertTrue(values.get(key), key)
    test.assertIn(f"FILEVERSION {numbers}", rc)
    test.assertIn(f"PRODUCTVERSION {numbers}", rc)
    # The manifest is resource 1 of type 24 (RT_MANIFEST), quoted line by line.
    manifest = "".join(re.findall(r'^\s*"(.*)"$', rc.split("1 24", 1)[1], re.M))
    manifest = manifest.replace('""', '"')
    test.assertIn('requestedExecutionLevel level="asInvoker"', manifest)
    for system, guid in SUPPORTED_OS.items():
        test.assertIn(f'supportedOS Id="{guid}"', manifest, system)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.suffix, cls.layout = layout_of(ARGS.archive)
        name = os.path.basename(ARGS.archive)[: -len(cls.suffix)]
        cls.top = name + "/"
        cls.folder = tempfile.TemporaryDirectory(prefix="gamedetect-package-")
        if cls.suffix == ".zip":
            with zipfile.ZipFile(ARGS.archive) as archive:
                cls.members = {i.filename: i for i in archive.infolist() if not i.is_dir()}
                archive.extractall(cls.folder.name)
            cls.modes = {}
        else:
            with tarfile.open(ARGS.archive) as archive:
                files = [m for m in archive.getmembers() if m.isfile()]
                cls.members = {m.name: m for m in files}
                cls.modes = {m.name: m.mode for m in files}
                archive.extractall(cls.folder.name, members=files)
        cls.root = os.path.join(cls.folder.name, name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def program(self, name):
        return self.layout.bindir + name + self.layout.suffix

    def test_name_and_files(self):
        version, suffix = re.escape(ARGS.version), re.escape(self.suffix)
        self.assertRegex(os.path.basename(ARGS.archive),
                         rf"^gamedetect-{version}-(windows|linux)-x64{suffix}$")
        expected = {self.program(p) for p in PROGRAMS}
        expected |= set(self.layout.host_library)
        expected |= {self.layout.docdir + "README.md", self.layout.docdir + "LICENSE",
                     self.layout.docdir + "licenses/README.md"}
        expected |= {self.layout.docdir + doc for doc in shipped_docs(ARGS.source)}
        expected |= {self.layout.docdir + "licenses/" + text for text in self.layout.licenses}
        self.assertEqual(sorted(self.members), sorted(self.top + path for path in expected))
        for text in self.layout.licenses:
            with open(os.path.join(self.root, self.layout.docdir, "licenses", text), "rb") as f:
                self.assertGreater(len(f.read()), 1000, text)

    def test_licence_and_the_note_on_what_each_text_covers(self):
        docs = os.path.join(self.root, self.layout.docdir)
        with open(os.path.join(docs, "LICENSE"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"\AMIT License\n\nCopyright \(c\) \d{4} The gamedetect developers")
        with open(os.path.join(docs, "licenses", "README.md"), encoding="utf-8") as f:
            note = f.read()
        # The note names every text this package carries.
        for text in ("LICENSE",) + self.layout.licenses:
            self.assertIn(f"`{text}`", note)

    def test_programs_are_executable(self):
        if not self.modes:
            self.skipTest("zip archives carry no Unix modes")
        for name in PROGRAMS:
            self.assertTrue(self.modes[self.top + self.program(name)] & 0o100, name)

    def test_each_exe_carries_its_version_resource_and_manifest(self):
        if not ARGS.windres:
            self.skipTest("no resource compiler to read resources back (not the Windows package)")
        for name in PROGRAMS:
            with self.subTest(name):
                check_resources(self, os.path.join(self.root, self.program(name)), name)

    def test_the_python_module_runs_the_packaged_agent_with_the_packaged_library(self):
        if self.suffix != ".tar.gz":
            self.skipTest("the Windows library is not loaded by the Python of this system")
        env = {k: v for k, v in os.environ.items() if k != "GAMEDETECT_HOST_LIBRARY"}
        env["PYTHONPATH"] = os.path.join(self.root, self.layout.python_dir)
        result = subprocess.run(
            [sys.executable, "-c", PYTHON_HOST_RUN,
             os.path.join(self.root, self.program("gamedetect"))],
            capture_output=True, timeout=RUN_TIMEOUT_S, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual((result.returncode, result.stdout.decode()),
                         (0, f"{ARGS.version}\nSHUTDOWN\n"), result.stderr.decode())

    def test_the_host_dll_needs_no_compiler_dll_and_exports_the_interface(self):
        if not ARGS.objdump:
            self.skipTest("no objdump for Windows programs (not the Windows package)")
        dll = os.path.join(self.root, "gamedetect_host.dll")
        headers = subprocess.run([ARGS.objdump, "-p", dll], capture_output=True, text=True,
                                 check=True, timeout=RUN_TIMEOUT_S).stdout
        imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
        compiler_dlls = ("libstdc++", "libgcc", "libwinpthread")
        self.assertFalse({n for n in imported if n.startswith(compiler_dlls)}, imported)
        for function in HOST_FUNCTIONS:
            self.assertRegex(headers, rf"\b{function}\b")

    def test_tools_print_the_package_version(self):
        for name in TOOLS:
            with self.subTest(name):
                command = ([ARGS.emulator] if ARGS.emulator else []) + [
                    os.path.join(self.root, self.program(name)), "--version"]
                result = subprocess.run(command, capture_output=True, timeout=RUN_TIMEOUT_S,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, f"{name} {ARGS.version}\n".encode()))


class ProductCatalogTest(unittest.TestCase):
    """A product's catalog put into the packaged agent by the packaged gamedetect-catalog."""

    @classmethod
    def setUpClass(cls):
        cls.suffix, cls.layout = layout_of(ARGS.archive)
        cls.folder = tempfile.TemporaryDirectory(prefix="gamedetect-product-")
        shutil.unpack_archive(ARGS.archive, cls.folder.name)
        name = os.path.basename(ARGS.archive)[: -len(cls.suffix)]
        cls.root = os.path.join(cls.folder.name, name)
        cls.catalog = os.path.join(cls.folder.name, "product.json")
        with open(cls.catalog, "w", encoding="utf-8") as out:
            json.dump(PRODUCT_CATALOG, out, indent=2)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def path(self, name):
        return os.path.join(self.root, self.layout.bindir + name + self.layout.suffix)

    def run_program(self, path, *args, stdin=b""):
        command = ([ARGS.emulator] if ARGS.emulator else []) + [path, *args]
        return subprocess.run(command, input=stdin, capture_output=True, timeout=RUN_TIMEOUT_S)

    def embed(self, catalog, agent, output):
        return self.run_program(self.path("gamedetect-catalog"), "embed", catalog, agent,
                                "-o", output)

    def lines(self, result):
        return [json.loads(line) for line in result.stdout.decode("utf-8").splitlines()]

    def test_the_copy_detects_the_products_game_and_keeps_what_the_agent_was(self):
        agent = self.path("gamedetect")
        with open(agent, "rb") as original:
            before = original.read()
        copy = os.path.join(self.folder.name, "product-agent" + self.layout.suffix)
        embedded = self.embed(self.catalog, agent, copy)
        self.assertEqual(embedded.returncode, 0, embedded.stderr)
        with open(agent, "rb") as original:
            self.assertEqual(original.read(), before, "the agent itself changed")

        game = os.path.join(self.folder.name, "acmequest" + self.layout.suffix)
        shutil.copy(self.path("gamedetect-fakegame"), game)
        command = ([ARGS.emulator] if ARGS.emulator else []) + [game, str(RUN_TIMEOUT_S)]
        fake = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            # The fake game prints its identity once it runs.
            ready, _, _ = select.select([fake.stdout], [], [], RUN_TIMEOUT_S)
            self.assertTrue(ready and fake.stdout.readline(), "the fake game did not start")
            result = self.run_program(copy, stdin=TWO_SCANS)
        finally:
            fake.kill()
            fake.wait()
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = self.lines(result)
        self.assertEqual((lines[0]["kind"], lines[0]["catalogVersion"]), ("hello", 42))
        self.assertEqual([(m["kind"], m.get("gameId")) for m in lines[1:]],
                         [("diag", None), ("diag", "acme-quest"), ("activity", "acme-quest")])
        self.assertEqual(lines[3]["displayName"], "ACME Quest")
        if ARGS.windres:
            check_resources(self, copy, "gamedetect")

    def test_embedding_again_replaces_the_catalog(self):
        first = os.path.join(self.folder.name, "first" + self.layout.suffix)
        second = os.path.join(self.folder.name, "second" + self.layout.suffix)
        other = os.path.join(self.folder.name, "other.json")
        with open(other, "w", encoding="utf-8") as out:
            json.dump(dict(PRODUCT_CATALOG, catalogVersion=43), out)
        self.assertEqual(self.embed(self.catalog, self.path("gamedetect"), first).returncode, 0)
        self.assertEqual(self.embed(other, first, second).returncode, 0)
        # One payload, the new one: the programs hold the payload's opening word once besides.
        with open(self.path("gamedetect"), "rb") as agent, open(second, "rb") as copy:
            self.assertEqual(copy.read().count(b"gdcatlog"), agent.read().count(b"gdcatlog") + 1)
        hello = self.lines(self.run_program(second, stdin=b'{"kind":"shutdown"}\n'))
        self.assertEqual(hello, [{"catalogVersion": 43, "kind": "hello", "protocol": 1, "v": 1}])

    def test_a_damaged_catalog_ends_the_agent_before_hello(self):
        copy = os.path.join(self.folder.name, "whole" + self.layout.suffix)
        self.assertEqual(self.embed(self.catalog, self.path("gamedetect"), copy).returncode, 0)
        with open(copy, "rb") as whole:
            data = bytearray(whole.read())
        where = data.rfind(b'"acme-tactics"')
        for name, damage in (("a byte changed", lambda d: d.__setitem__(where, ord("A"))),
                             ("the length grown", lambda d: d.__setitem__(
                                 data.rfind(b"gdcatlog") + 13, 0x7F))):
            with self.subTest(name):
                damaged = bytearray(data)
                damage(damaged)
                path = os.path.join(self.folder.name, "damaged" + self.layout.suffix)
                with open(path, "wb") as out:
                    out.write(damaged)
                os.chmod(path, 0o755)
                result = self.run_program(path, stdin=b'{"kind":"shutdown"}\n')
                self.assertEqual((result.returncode, result.stdout), (101, b""))
                self.assertRegex(result.stderr.decode("utf-8"),
                                 r'\Agomulu katalog: "the catalog put into this program is '
                                 r'(damaged|cut short)[^"]*"\r?\n\Z')


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--windres", default="")
    parser.add_argument("--objdump", default="")
    parser.add_argument("--emulator", default="")
    ARGS = parser.parse_args()
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               for case in (PackageTest, ProductCatalogTest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
