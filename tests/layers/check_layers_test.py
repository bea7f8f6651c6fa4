#!/usr/bin/python3
"""scripts/check-layers against small trees built in a temporary folder: a sound tree passes and
each kind of planted fault is reported."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get("VELTO_CHECK_LAYERS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layers")

README_HEAD = "| layer | folder | job | public header |\n|---|---|---|---|\n"


def sound_tree():
    """low <- mid <- top in src, a test of top, and a header-only test helper."""
    return {
        "src/CMakeLists.txt": "# lowest first\nadd_subdirectory(low)\nadd_subdirectory(mid)\n"
                              "add_subdirectory(top/inner)\n",
        "src/low/CMakeLists.txt": "velto_add_library(low SOURCES low.cpp)\n",
        "src/low/low.h": "#pragma once\n",
        "src/low/low.cpp": '#include "low/low.h"\n#include <vector>\n',
        "src/mid/CMakeLists.txt": "velto_add_library(mid SOURCES mid.cpp\n  DEPS velto_low Boost::json)\n",
        "src/mid/mid.h": '#pragma once\n#include "low/low.h"\n',
        "src/mid/mid.cpp": '#include "mid.h"\n',
        "src/top/inner/CMakeLists.txt": "velto_add_library(inner DEPS velto_mid)  # headers only\n",
        "src/top/inner/inner.h": '#pragma once\n#include "low/low.h"  // reached through mid\n',
        "src/README.md": README_HEAD + "| 0 | `low` | bottom | `low/low.h` |\n"
                         "| 1 | `mid` | middle | `mid/mid.h` |\n"
                         "| 1 | `top/inner` | top | none |\n",
        "tests/CMakeLists.txt": "add_library(velto_test_support STATIC support/s.cpp)\n"
                                "target_link_libraries(velto_test_support PUBLIC velto_low)\n",
        "tests/support/s.cpp": '#include "low/low.h"\n',
        "tests/support/helper.h": '#pragma once\n#include "mid/mid.h"\n',
        "tests/top/CMakeLists.txt": "velto_add_test(velto_top_test SOURCES t.cpp DEPS velto_inner)\n",
        "tests/top/t.cpp": '#include "support/helper.h"\n#include "local.h"\n',
        "tests/top/local.h": "#pragma once\n",
    }


def edit(path, old, new):
    def apply(tree):
        assert old in tree[path], (path, old)
        tree[path] = tree[path].replace(old, new)
    return apply


def put(path, text):
    def apply(tree):
        tree[path] = text
    return apply


# (what is planted, change to the sound tree, text the report must hold)
CASES = [
    ("a library includes a header of one above it",
     edit("src/low/low.cpp", "#include <vector>", '#include <vector>\n#include "mid/mid.h"'),
     "src/low/low.cpp:3: includes mid/mid.h of velto_mid, which velto_low does not depend on"),
    ("an angle-bracket include of a project header",
     put("src/low/extra.cpp", "#include <mid/mid.h>\n"),
     "src/low/extra.cpp:1: includes mid/mid.h of velto_mid"),
    ("declared dependencies form a cycle",
     edit("src/low/CMakeLists.txt", "SOURCES low.cpp", "SOURCES low.cpp DEPS velto_mid"),
     "dependency cycle:"),
    ("src/CMakeLists.txt adds a library before its dependency",
     edit("src/CMakeLists.txt", "add_subdirectory(low)\nadd_subdirectory(mid)",
          "add_subdirectory(mid)\nadd_subdirectory(low)"),
     "src/CMakeLists.txt: src/mid is added before src/low"),
    ("README misses a folder",
     edit("src/README.md", "| 1 | `top/inner` | top | none |\n", ""),
     "src/README.md: folder top/inner is not listed"),
    ("README lists a folder that is not there",
     edit("src/README.md", "| 1 | `top/inner` | top | none |\n",
          "| 1 | `top/inner` | top | none |\n| 2 | `gone` | old | none |\n"),
     "gone is no library folder under src"),
    ("README order differs from src/CMakeLists.txt",
     edit("src/README.md", "| 0 | `low` | bottom | `low/low.h` |\n| 1 | `mid` | middle | `mid/mid.h` |\n",
          "| 1 | `mid` | middle | `mid/mid.h` |\n| 0 | `low` | bottom | `low/low.h` |\n"),
     "not in the order of src/CMakeLists.txt"),
    ("README puts a dependency in a higher layer",
     edit("src/README.md", "| 0 | `low` |", "| 2 | `low` |"),
     "src/README.md: mid (layer 1) depends on low (layer 2)"),
    ("README names a public header that does not exist",
     edit("src/README.md", "`mid/mid.h` |", "`mid/api.h` |"),
     "public header mid/api.h of mid does not exist"),
    ("a coroutine started detached",
     put("src/mid/spawn.cpp", "#include <boost/asio/detached.hpp>\n"
                              "void f() { co_spawn(ex, g(), boost::asio::detached); }\n"),
     "src/mid/spawn.cpp:2: asio::detached"),
    ("a desktop program library links a library of the daemon side",
     lambda tree: tree.update({
         "src/gui/one/CMakeLists.txt": "velto_add_gui_library(gui_one SOURCES one.cpp\n"
                                       "  DEPS Qt6::Core velto_low)\n",
         "src/gui/one/one.cpp": "#include <QString>\n"}),
     "src/gui/one/CMakeLists.txt: links velto_low; the desktop program links only Qt"),
    ("the desktop program's executable links a library of the daemon side",
     lambda tree: tree.update({
         "src/gui/app/CMakeLists.txt": "add_executable(VeltoGUI main.cpp)\n"
                                       "target_link_libraries(VeltoGUI PRIVATE Qt6::Widgets velto_mid)\n",
         "src/gui/app/main.cpp": "int main() {}\n"}),
     "src/gui/app/CMakeLists.txt: links velto_mid"),
    ("a desktop program file includes a header of the daemon side",
     lambda tree: tree.update({
         "src/gui/app/CMakeLists.txt": "add_executable(VeltoGUI main.cpp)\n"
                                       "target_link_libraries(VeltoGUI PRIVATE Qt6::Widgets)\n",
         "src/gui/app/main.cpp": '#include "low/low.h"\nint main() {}\n'}),
     "src/gui/app/main.cpp:1: includes low/low.h from outside src/gui"),
    ("README is missing",
     lambda tree: tree.pop("src/README.md"),
     "src/README.md: missing"),
]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, tree):
        with tempfile.TemporaryDirectory() as root:
            for path, text in tree.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)

    def test_sound_tree_passes(self):
        r = self.run_check(sound_tree())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "")

    def test_planted_faults_are_reported(self):
        for name, change, expected in CASES:
            with self.subTest(name):
                tree = sound_tree()
                change(tree)
                r = self.run_check(tree)
                self.assertEqual(r.returncode, 1, name + ": " + r.stdout)
                self.assertIn(expected, r.stdout)

    def test_cross_test_header(self):
        # A helper kept in one test folder and used by another belongs in tests/support.
        tree = sound_tree()
        tree["tests/other/CMakeLists.txt"] = "velto_add_test(velto_other_test SOURCES o.cpp)\n"
        tree["tests/other/o.cpp"] = '#include "top/local.h"\n'
        r = self.run_check(tree)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("tests/other/o.cpp:1: includes top/local.h of velto_top_test, which "
                      "velto_other_test does not depend on", r.stdout)

    def test_test_header_checked_against_each_includer(self):
        # The same helper is fine for a test that links what it needs and reported, once, with
        # the test file it was reached through, for one that does not.
        tree = sound_tree()
        tree["tests/lowonly/CMakeLists.txt"] = "velto_add_test(velto_lowonly_test SOURCES a.cpp b.cpp DEPS velto_low)\n"
        tree["tests/lowonly/a.cpp"] = '#include "support/helper.h"\n'
        tree["tests/lowonly/b.cpp"] = '#include "support/helper.h"\n'
        r = self.run_check(tree)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(r.stdout.splitlines(), [
            "tests/support/helper.h:2: includes mid/mid.h of velto_mid, which velto_lowonly_test "
            "does not depend on (through tests/lowonly/a.cpp)"])

    def test_gui_libraries_on_qt_and_each_other_pass(self):
        tree = sound_tree()
        tree["src/CMakeLists.txt"] += "add_subdirectory(gui/base)\nadd_subdirectory(gui/app)\n"
        tree["src/gui/base/CMakeLists.txt"] = ("velto_add_gui_library(gui_base SOURCES b.cpp\n"
                                               "  DEPS Qt6::Core Qt6::Network)\n")
        tree["src/gui/base/b.h"] = "#pragma once\n#include <QString>\n"
        tree["src/gui/base/b.cpp"] = '#include "gui/base/b.h"\n'
        tree["src/gui/app/CMakeLists.txt"] = ("velto_add_gui_library(gui_app SOURCES a.cpp DEPS velto_gui_base)\n"
                                              "add_executable(VeltoGUI main.cpp)\n"
                                              "target_link_libraries(VeltoGUI PRIVATE velto_gui_app Qt6::Widgets)\n")
        tree["src/gui/app/a.cpp"] = '#include "gui/base/b.h"\n'
        tree["src/gui/app/main.cpp"] = '#include "gui/base/b.h"\n'
        tree["src/README.md"] += ("| 10 | `gui/base` | base | `gui/base/b.h` |\n"
                                  "| 10 | `gui/app` | app | none |\n")
        tree["tests/gui/base/CMakeLists.txt"] = ("velto_add_gui_test(velto_gui_base_test SOURCES t.cpp\n"
                                                 "  DEPS velto_gui_base velto_test_support velto_mid)\n")
        tree["tests/gui/base/t.cpp"] = '#include "gui/base/b.h"\n#include "support/helper.h"\n'
        r = self.run_check(tree)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_this_tree_passes(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
