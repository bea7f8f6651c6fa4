#!/usr/bin/python3
"""scripts/check-pitfalls against one-file trees in a temporary folder: each shape g++ 12
miscompiles is reported at its line, and the sound shapes next to them pass."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get("VELTO_CHECK_PITFALLS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-pitfalls")

BRACED = "braced initialiser inside a co_await's expression"
TERNARY = "co_await in a branch of ?:"

# (what the file holds, its body inside a coroutine, the report's text or None for a pass)
CASES = [
    ("an aggregate argument", "co_await Send(Event{kind, std::move(text)});", BRACED),
    ("a designated aggregate in a plain call inside the operand",
     "auto n = co_await c->WriteTo(p,\n    SocketAddr::UDP({.ip = ip, .port = port}));", BRACED),
    ("an empty braced argument", "co_await exchange(ctx, *query, {}, snap);", BRACED),
    ("a braced argument after a member access through a pointer",
     "co_await exchange(refresh->ctx, *query, {}, snap);", BRACED),
    ("a braced argument in an if's condition",
     "if (auto r = co_await Get(Request{.url = u}); !r) co_return;", BRACED),
    ("the awaited value of a ternary", "auto v = ok ? co_await a() : co_await b();", TERNARY),
    ("a named local", "const Event e{kind, std::move(text)};\nco_await Send(e);", None),
    ("a lambda body in the operand",
     "co_await WithLease(l, [&]() -> asio::awaitable<Status> {\n  co_return co_await W(x);\n});",
     None),
    ("a lambda with a templated return type and a comma",
     "co_await Run([&]() -> awaitable<Result<std::pair<int, int>>> { co_return F{1, 2}; }());",
     None),
    ("a block after an awaiting if", "if (co_await Ready()) {\n  Use(Event{1});\n}", None),
    ("braces in a comment and a string",
     "co_await Log(\"{}\", x);  // not Event{...}\n/* co_await f({}); */", None),
    ("a constructor call", "co_await Write(std::string(5, 'a'), std::span<const char>());", None),
]


def run_on(body):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src", "lib"))
        with open(os.path.join(root, "src", "lib", "f.cpp"), "w") as f:
            f.write("#include \"lib/f.h\"\n\nasio::awaitable<void> Run() {\n" + body + "\n}\n")
        r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckPitfalls(unittest.TestCase):
    def test_cases(self):
        for what, body, report in CASES:
            with self.subTest(what):
                rc, out = run_on(body)
                if report is None:
                    self.assertEqual((rc, out), (0, ""))
                else:
                    self.assertEqual(rc, 1, out)
                    # The line of the co_await: the body starts on line 4.
                    self.assertIn("src/lib/f.cpp:4: " + report, out)

    def test_this_tree_passes(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
