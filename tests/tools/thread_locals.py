#!/usr/bin/env python3
"""Every thread-local object in the programs needs no destructor: the Windows
build frees a thread's emulated TLS block before it runs thread-local
destructors, so one would run on freed memory.

Each C++ file under ROOT (build output and node_modules left out) is read with
its comments, string literals and preprocessor lines blanked; every
declaration holding `thread_local` is taken whole and each of its declarators
passes when the type is a plain scalar, when the declarator is a raw pointer
(it begins with `*`), or when the file holds
static_assert(std::is_trivially_destructible_v<decltype(NAME)>) for that very
NAME (or the ::value form). Anything else is a finding with file:line.
Usage: thread_locals.py ROOT
"""
import os
import re
import sys

# Every extension the compilers take as C++ source or header, and the usual
# names of included template and inline parts.
EXTENSIONS = (".cpp", ".cc", ".cxx", ".c++", ".cp", ".C", ".CPP", ".h", ".hpp", ".hh", ".hxx", ".h++", ".hp", ".H",
              ".HPP", ".inc", ".ipp", ".inl", ".tcc", ".tpp")
SKIP_DIRS = {"build", "node_modules"}
# The link check's fixture holds a thread-local std::vector on purpose.
SKIP_FILES = {os.path.join("tests", "tools", "thread_exit_fixture", "main.cpp")}

SPECIFIERS = {"thread_local", "static", "extern", "inline", "const", "volatile", "constexpr", "constinit",
              "mutable", "public", "private", "protected", ":", "struct", "class", "enum", "typename"}
SCALAR_WORDS = {"bool", "char", "wchar_t", "char8_t", "char16_t", "char32_t", "short", "int", "long", "signed",
                "unsigned", "float", "double"}
SCALAR_NAMES = re.compile(r"(?:std::)?(?:size_t|ptrdiff_t|u?intptr_t|u?intmax_t|u?int(?:8|16|32|64)_t)$")
TOKEN = re.compile(r"\s*(::|\w+|\S)")
WORD = re.compile(r"[\w']*$")


def strip(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)

    def blank(s):
        out.append(re.sub(r"[^\n]", " ", s))

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == '"' and re.search(r"\w*$", text[max(0, i - 8):i]).group() in ("R", "u8R", "uR", "UR", "LR"):
            m = re.compile(r'"([^(\s]*)\(').match(text, i)
            end = text.find(")" + m.group(1) + '"', m.end()) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif c == '"' or (c == "'" and not WORD.search(text[max(0, i - 64):i]).group()[:1].isdigit()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
        else:
            out.append(c)
            i += 1
            continue
        blank(text[i:j])
        i = j
    return "".join(out)


def blank_directives(code, found):
    """Blanks preprocessor lines; a thread_local inside one is a finding of its own."""
    lines = code.split("\n")
    inside = False
    for k, line in enumerate(lines):
        if inside or line.lstrip().startswith("#"):
            if re.search(r"\bthread_local\b", line):
                found.append((k + 1, "thread_local in a preprocessor line"))
            inside = line.rstrip().endswith("\\")
            lines[k] = ""
    return "\n".join(lines)


def statement(code, at):
    """The declaration around offset `at`: from the last ; { } before it to the ; ending it."""
    start = max(code.rfind(ch, 0, at) for ch in ";{}") + 1
    depth, end = 0, at
    while end < len(code):
        ch = code[end]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif ch == ";" and depth == 0:
            break
        end += 1
    return TOKEN.findall(code[start:end])


def skip_balanced(toks, i, open_, close):
    depth = 0
    while i < len(toks):
        depth += (toks[i] == open_) - (toks[i] == close)
        i += 1
        if depth == 0:
            break
    return i


def declarators(toks):
    """(type is scalar, [(name, is pointer)]) for one declaration's tokens."""
    i = 0
    while i < len(toks):
        if toks[i] in SPECIFIERS:
            i += 1
        elif toks[i] == "[" and toks[i + 1:i + 2] == ["["]:
            i = skip_balanced(toks, i, "[", "]")
        elif toks[i] == "alignas":
            i = skip_balanced(toks, i + 1, "(", ")")
        else:
            break
    type_start = i
    if i < len(toks) and toks[i] in SCALAR_WORDS:
        while i < len(toks) and (toks[i] in SCALAR_WORDS or toks[i] in SPECIFIERS):
            i += 1
        scalar = True
    else:
        # A qualified name with template arguments, e.g. std::map<std::string, void*>.
        while i < len(toks) and (toks[i] == "::" or
                                 re.match(r"\w", toks[i]) and (i == type_start or toks[i - 1] == "::")):
            i += 1
            if i < len(toks) and toks[i] == "<":
                i = skip_balanced(toks, i, "<", ">")
        scalar = SCALAR_NAMES.match("".join(toks[type_start:i])) is not None
        while i < len(toks) and toks[i] in ("const", "volatile", "thread_local", "static"):
            i += 1
    found, depth, cur = [], 0, []
    for t in toks[i:] + [","]:
        if t == "," and depth == 0:
            decl = [x for x in cur if x not in ("const", "volatile")]
            pointer = decl[:1] == ["*"] or decl[:2] == ["(", "*"]
            name = next((x for x in decl if re.match(r"\w", x)), "?")
            found.append((name, pointer))
            cur = []
            continue
        depth += (t in "([{") - (t in ")]}")
        cur.append(t)
    return scalar, found


def check_text(text):
    """[(line, message)] for one file's text."""
    found = []
    code = blank_directives(strip(text), found)
    asserted = set(re.findall(r"static_assert\s*\(\s*(?:std\s*::\s*)?is_trivially_destructible"
                              r"(?:_v\s*<\s*decltype\s*\(\s*(\w+)\s*\)\s*>|\s*<\s*decltype\s*\(\s*(\w+)\s*\)\s*>"
                              r"\s*::\s*value)\s*[,)]", code))
    asserted = {a or b for a, b in asserted}
    for m in re.finditer(r"\bthread_local\b", code):
        line = code.count("\n", 0, m.start()) + 1
        scalar, decls = declarators(statement(code, m.start()))
        for name, pointer in decls:
            if not (scalar or pointer or name in asserted):
                found.append((line, "thread-local `%s` may need a destructor" % name))
    return found


def scan(root):
    """Findings as "file:line: message" for every C++ file under root."""
    bad = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("."))
        for name in sorted(files):
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if not name.endswith(EXTENSIONS) or rel in SKIP_FILES:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for line, message in check_text(f.read()):
                    bad.append("%s:%d: %s" % (rel, line, message))
    return bad


def main(root):
    bad = scan(root)
    for b in bad:
        print(b)
    print("thread_locals: %d finding(s)" % len(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
