#!/usr/bin/env python3
"""The report Markdown dialect to HTML on the Python standard library alone: the reference of
bench/report_markdown.sh. Reads Markdown on standard input, writes the HTML on standard output.
Python's re treats \\s, \\d and . for str patterns as the dialect defines them (any Unicode white space,
any decimal digit, anything but a line feed)."""
import html
import re
import sys

INLINE = re.compile(r"\*\*(.+?)\*\*|\*(.+?)\*|`([^`]+)`|\[([^\]]+)\]\(((?:[^()\s]|\([^()\s]*\))+)\)")
NUMBERED = re.compile(r"^\d{1,9}\.\s+(.*)$")


def escape(text):
    return html.escape(text, quote=False).replace('"', "&quot;").replace("'", "&#39;")


def is_safe_link(address):
    low = "".join(c.lower() if "A" <= c <= "Z" else c for c in address)
    return low.startswith("http://") or low.startswith("https://") or low.startswith("mailto:")


def inline(text, depth):
    if depth >= 4:
        return escape(text)
    out = []
    pos = 0
    for m in INLINE.finditer(text):
        out.append(escape(text[pos:m.start()]))
        if m.group(1) is not None:
            out.append("<strong>" + inline(m.group(1), depth + 1) + "</strong>")
        elif m.group(2) is not None:
            out.append("<em>" + inline(m.group(2), depth + 1) + "</em>")
        elif m.group(3) is not None:
            out.append("<code>" + escape(m.group(3)) + "</code>")
        elif is_safe_link(m.group(5)):
            out.append('<a href="%s" rel="noopener noreferrer">%s</a>' % (escape(m.group(5)), escape(m.group(4))))
        else:
            out.append(escape(m.group(4)))
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def to_html(markdown):
    out = []
    state = {"list": None, "para": []}

    def flush():
        if state["para"]:
            out.append("<p>" + inline(" ".join(state["para"]), 0) + "</p>")
            state["para"] = []

    def close():
        if state["list"] == "ul":
            out.append("</ul>")
        elif state["list"] == "ol":
            out.append("</ol>")
        state["list"] = None

    def item(kind, text):
        flush()
        if state["list"] != kind:
            close()
            out.append("<%s>" % kind)
            state["list"] = kind
        out.append("<li>" + inline(text, 0) + "</li>")

    lines = markdown.split("\n")
    if markdown.endswith("\n"):
        lines.pop()
    for raw in lines:
        if raw.endswith("\r"):
            raw = raw[:-1]
        line = raw.strip()
        if not line:
            flush()
            close()
        elif len(line) >= 2 and line[0] == "-" and line[1] == " ":
            item("ul", line[2:])
        else:
            m = NUMBERED.match(line)
            if m:
                item("ol", m.group(1))
            else:
                close()
                state["para"].append(line)
    flush()
    close()
    return "".join(out)


def main():
    data = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    sys.stdout.buffer.write(to_html(data).encode("utf-8"))


if __name__ == "__main__":
    main()
