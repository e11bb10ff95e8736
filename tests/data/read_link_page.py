#!/usr/bin/python3
"""Reads a Markdown link page as Python-Markdown renders it, and prints
what a reader sees, one line each: "h1 TEXT", "h2 TEXT", "h3 TEXT" for the
headings and "img ALT|PATH" for the images, PATH percent-decoded."""
import html.parser
import sys
import urllib.parse

import markdown


class Reader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines = []
        self.heading = None

    def handle_starttag(self, tag, attrs):
        if tag in ("h1", "h2", "h3"):
            self.heading = [tag, ""]
        elif tag == "img":
            a = dict(attrs)
            self.lines.append("img %s|%s" % (a.get("alt"),
                                             urllib.parse.unquote(a["src"])))

    def handle_data(self, data):
        if self.heading is not None:
            self.heading[1] += data

    def handle_endtag(self, tag):
        if self.heading is not None and tag == self.heading[0]:
            self.lines.append("%s %s" % tuple(self.heading))
            self.heading = None


with open(sys.argv[1], encoding="utf-8") as f:
    r = Reader()
    r.feed(markdown.markdown(f.read()))
sys.stdout.write("".join(line + "\n" for line in r.lines))
