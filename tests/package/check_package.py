"""Checks the archive that ships gamedetect: exactly the expected files under one top folder,
the version resource and application manifest of each Windows program, and the version the
tools print.

Usage: check_package.py --archive ARCHIVE --source SOURCE_DIR --version X.Y.Z
                        [--windres WINDRES] [--emulator WINE]
"""

import argparse
import dataclasses
import os
import re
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


COMMON_LICENSES = ("nlohmann-json.txt", "gcc-runtime-library-exception-3.1.txt", "GPL-3.0.txt")
LAYOUTS = {
    ".zip": Layout("", "", ".exe", COMMON_LICENSES + (
        "mingw-w64.txt", "GPL-2.0.txt", "LGPL-2.0.txt", "LGPL-2.1.txt")),
    ".tar.gz": Layout("bin/", "share/doc/gamedetect/", "", COMMON_LICENSES + (
        "glibc.txt", "LGPL-2.1.txt", "GPL-2.0.txt")),
}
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
        expected.add(self.layout.docdir + "README.md")
        expected |= {self.layout.docdir + doc for doc in shipped_docs(ARGS.source)}
        expected |= {self.layout.docdir + "licenses/" + text for text in self.layout.licenses}
        self.assertEqual(sorted(self.members), sorted(self.top + path for path in expected))
        for text in self.layout.licenses:
            with open(os.path.join(self.root, self.layout.docdir, "licenses", text), "rb") as f:
                self.assertGreater(len(f.read()), 1000, text)

    def test_programs_are_executable(self):
        if not self.modes:
            self.skipTest("zip archives carry no Unix modes")
        for name in PROGRAMS:
            self.assertTrue(self.modes[self.top + self.program(name)] & 0o100, name)

    def test_each_exe_carries_its_version_resource_and_manifest(self):
        if not ARGS.windres:
            self.skipTest("no resource compiler to read resources back (not the Windows package)")
        version = ARGS.version
        numbers = ", ".join(version.split(".") + ["0"])
        for name in PROGRAMS:
            with self.subTest(name):
                rc = subprocess.run(
                    [ARGS.windres, "-i", os.path.join(self.root, self.program(name)), "-O", "rc"],
                    capture_output=True, text=True, check=True, timeout=RUN_TIMEOUT_S).stdout
                values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', rc))
                self.assertEqual(
                    {k: values.get(k) for k in
                     ("ProductName", "FileVersion", "ProductVersion", "OriginalFilename")},
                    {"ProductName": "gamedetect", "FileVersion": version,
                     "ProductVersion": version, "OriginalFilename": name + ".exe"})
                for key in ("FileDescription", "CompanyName", "LegalCopyright"):
                    self.assertTrue(values.get(key), key)
                self.assertIn(f"FILEVERSION {numbers}", rc)
                self.assertIn(f"PRODUCTVERSION {numbers}", rc)
                # The manifest is resource 1 of type 24 (RT_MANIFEST), quoted line by line.
                manifest = "".join(re.findall(r'^\s*"(.*)"$', rc.split("1 24", 1)[1], re.M))
                manifest = manifest.replace('""', '"')
                self.assertIn('requestedExecutionLevel level="asInvoker"', manifest)
                for system, guid in SUPPORTED_OS.items():
                    self.assertIn(f'supportedOS Id="{guid}"', manifest, system)

    def test_tools_print_the_package_version(self):
        for name in TOOLS:
            with self.subTest(name):
                command = ([ARGS.emulator] if ARGS.emulator else []) + [
                    os.path.join(self.root, self.program(name)), "--version"]
                result = subprocess.run(command, capture_output=True, timeout=RUN_TIMEOUT_S,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, f"{name} {ARGS.version}\n".encode()))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--windres", default="")
    parser.add_argument("--emulator", default="")
    ARGS = parser.parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(PackageTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
