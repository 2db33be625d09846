#!/usr/bin/env python3
"""Cases for thread_locals.py: snippets it must refuse and forms it must let through."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thread_locals  # noqa: E402

# (snippet, names of the variables that must be found)
CASES = [
    # Refused.
    ("thread_local std::vector<int*> v;", ["v"]),
    ("thread_local std::map<std::string, void*> m;", ["m"]),
    ("thread_local std::string s /* per thread */;", ["s"]),
    ("thread_local std::string s // per thread\n;", ["s"]),
    ("thread_local int n; thread_local std::string s;", ["s"]),
    ("thread_local std::string s, *p;", ["s"]),
    ("static thread_local std::string s;", ["s"]),
    ("std::string thread_local s;", ["s"]),
    ("thread_local auto s = std::string();", ["s"]),
    ("void f() {\n  thread_local std::unique_ptr<int> owned;\n}", ["owned"]),
    ("struct S {\n  static thread_local std::string name;\n};", ["name"]),
    ('const char* x = "\\";\\"";\nthread_local std::string s;', ["s"]),
    ("char q = '\"', e = ';';\nthread_local std::string s;", ["s"]),
    # An assertion on another variable or on a type excuses nothing.
    ("thread_local BatchState batch;\nstatic_assert(std::is_trivially_destructible_v<decltype(batch)>);\n"
     "thread_local std::string scratch;", ["scratch"]),
    ("std::mt19937_64& id_engine() {\n  thread_local std::mt19937_64 engine{std::random_device{}()};\n"
     "  static_assert(std::is_trivially_destructible_v<std::mt19937_64>);\n  thread_local std::string scratch;\n"
     "  return engine;\n}", ["engine", "scratch"]),
    ("thread_local std::string s;\n// static_assert(std::is_trivially_destructible_v<decltype(s)>);", ["s"]),
    ("thread_local std::string s;\nstatic_assert(!std::is_trivially_destructible_v<decltype(s)>);", ["s"]),
    ("#define PER_THREAD thread_local std::string s\nPER_THREAD;", ["preprocessor"]),
    # Let through.
    ("thread_local int depth = 0;", []),
    ("thread_local size_t t_written_in_full = 0;", []),
    ("thread_local static const unsigned long long n{1}, m[4];", []),
    ("thread_local std::uint64_t round = 1;", []),
    ("thread_local const char* p = nullptr;", []),
    ("thread_local std::vector<int>* v;", []),
    ("thread_local void (*hook)(int) = nullptr;", []),
    ('const char* x = "thread_local std::string s;";', []),
    ("// thread_local std::string s;\n/* thread_local std::string t; */", []),
    ("int n = 1'000; char c = 'x';\nthread_local int m;", []),
    ("thread_local BatchState batch;\nstatic_assert(std::is_trivially_destructible_v<decltype(batch)>);", []),
    ("thread_local std::mt19937_64 engine{std::random_device{}()};\n"
     "static_assert(std::is_trivially_destructible<decltype(engine)>::value, \"no destructor\");", []),
]


class ThreadLocalsTest(unittest.TestCase):
    def test_snippets(self):
        for snippet, names in CASES:
            with self.subTest(snippet=snippet):
                found = [message for _, message in thread_locals.check_text(snippet)]
                self.assertEqual(len(found), len(names), found)
                for name, message in zip(names, found):
                    self.assertIn(name, message)

    def test_finding_names_its_line(self):
        self.assertEqual([line for line, _ in thread_locals.check_text("int a;\n\nthread_local std::string s;")], [3])

    def test_every_program_folder_and_extension(self):
        read = ["src/api/a.cpp", "src/api/b.hpp", "src/api/c.inc", "launcher/d.h", "tools/embedgen/e.cc",
                "tests/fake_engine/f.ipp", "bench/g.cxx", "tests/h.hh", "src/api/i.hxx", "src/api/j.inl",
                "src/api/k.tcc", "src/api/l.tpp", "src/api/m.h++", "src/api/n.c++", "src/api/o.C", "src/api/p.H"]
        unread = ["build/win/gen/x.cpp", "node_modules/y/z.h", "docs/notes.md", "src/api/q.c", "src/api/r.py"]
        with tempfile.TemporaryDirectory() as root:
            for rel in read + unread:
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write("thread_local std::string s;\n")
            found = sorted(b.split(":")[0] for b in thread_locals.scan(root))
        self.assertEqual(found, sorted(os.path.normpath(rel) for rel in read))


if __name__ == "__main__":
    unittest.main()
