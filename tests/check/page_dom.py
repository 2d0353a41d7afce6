#!/usr/bin/env python3
"""Reads journcheck's page (the DOM as Chromium's --dump-dom prints it, or
the file itself) and prints as JSON what the tests hold against the JSON
report of the same run:

  {"strona": {key: [texts]},          elements with data-klucz outside the archives' sections
   "archiwa": [{"id", "klasa", "stan",
                "pola": {key: [texts]},
                "woluminy": [{key: text}],
                "wykres": null or {"tytul", "dni", "slupki", "braki"}}],
   "sekcje": [class of every <section>, in order],
   "odnosniki": [every href, src, xlink:href, action, srcset, poster, data value],
   "zdarzenia": [every attribute named on...],
   "elementy": {tag: count},
   "tekst": the page's whole text}

Texts are the elements' text content with runs of white space made one
blank; data-klucz names the figure (as the JSON report's key).

Usage: page_dom.py FILE
"""
import json
import re
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}
REFERENCES = {"href", "src", "xlink:href", "action", "srcset", "poster", "data", "formaction", "background"}


class Page(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []  # open elements: (tag, capture or None)
        self.captures = []  # open captures: [key, texts, scope]
        self.out = {"strona": {}, "archiwa": [], "sekcje": [], "odnosniki": [], "zdarzenia": [], "elementy": {},
                    "tekst": ""}
        self.archive = None
        self.volume = None
        self.chart = None
        self.in_title = False

    def scope(self):
        if self.volume is not None:
            return self.volume
        if self.archive is not None:
            return self.archive["pola"]
        return self.out["strona"]

    def handle_starttag(self, tag, attrs):
        self.start(tag, attrs, tag not in VOID)

    def handle_startendtag(self, tag, attrs):
        self.start(tag, attrs, False)

    def start(self, tag, attrs, opens):
        a = dict(attrs)
        self.out["elementy"][tag] = self.out["elementy"].get(tag, 0) + 1
        for name, value in attrs:
            if name in REFERENCES:
                self.out["odnosniki"].append(value or "")
            if name.startswith("on"):
                self.out["zdarzenia"].append(name)
        role = None
        classes = (a.get("class") or "").split()
        if tag == "section":
            self.out["sekcje"].append(a.get("class") or "")
            if "archiwum" in classes:
                self.archive = {"id": a.get("id"), "klasa": a.get("class"), "stan": a.get("data-stan"), "pola": {},
                                "woluminy": [], "wykres": None}
                self.out["archiwa"].append(self.archive)
                role = "archive"
        if tag == "tr" and "data-wolumin" in a and self.archive is not None:
            self.volume = {}
            self.archive["woluminy"].append(self.volume)
            role = "volume"
        if tag == "svg" and "wykres" in classes and self.archive is not None:
            self.chart = {"tytul": "", "dni": int(a.get("data-dni", "0")), "slupki": 0, "braki": 0}
            self.archive["wykres"] = self.chart
            role = "chart"
        if self.chart is not None and tag == "title":
            self.in_title = True
            role = "title"
        if self.chart is not None and tag == "path":
            d = a.get("d") or ""
            if "slupek" in classes:
                self.chart["slupki"] = d.count("M")
            if "brak" in classes:
                self.chart["braki"] = d.count("M")
        capture = None
        if "data-klucz" in a:
            capture = [a["data-klucz"], [], self.scope()]
            self.captures.append(capture)
        if opens:
            self.stack.append((tag, capture, role))
        elif capture is not None:
            self.finish(capture)

    def finish(self, capture):
        self.captures.remove(capture)
        key, texts, scope = capture
        text = re.sub(r"[ \t\r\n]+", " ", "".join(texts)).strip()
        if scope is self.volume:
            scope[key] = text
        else:
            scope.setdefault(key, []).append(text)

    def handle_endtag(self, tag):
        while self.stack:
            open_tag, capture, role = self.stack.pop()
            if capture is not None:
                self.finish(capture)
            if role == "archive":
                self.archive = None
            elif role == "volume":
                self.volume = None
            elif role == "chart":
                self.chart = None
            elif role == "title":
                self.in_title = False
            if open_tag == tag:
                break

    def handle_data(self, data):
        if self.in_title:
            self.chart["tytul"] += data
            return
        for capture in self.captures:
            capture[1].append(data)
        if not any(t in ("style", "title") for t, _, _ in self.stack):
            self.out["tekst"] += data


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    page = Page()
    page.feed(text)
    page.close()
    json.dump(page.out, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
