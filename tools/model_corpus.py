"""The English sentences the built-in model is trained on, from text that Debian packages ship.

Sources (each a Debian package a fresh machine installs with apt-get):
- the descriptions of every package the package lists know (`apt-cache dumpavail`);
- the manual pages of `manpages` and `manpages-dev` (troff markup stripped);
- Python's documentation sources in `python3-doc` (/usr/share/doc/python3.11/html/_sources);
- the Debian FAQ in `debian-faq` (its plain-text edition), rich in questions;
- the fortune cookies of `fortunes` and `fortunes-min` (quotations, jokes, dialogue);
- Perl's manuals in `perl-doc` (its .pod files, the FAQ's questions among them);
- Git's manuals in `git-doc` (their AsciiDoc sources);
- the Debian Administrator's Handbook in `debian-handbook` (its English HTML edition);
- the definitions, quotations, notes and synonym lists of the Collaborative International
  Dictionary of English in `dict-gcide` (Webster's 1913 dictionary and its supplements); every
  entry that names WordNet as a source is left out whole;
- the expansions of the computing acronyms in `dict-vera`, each with its acronym
  ("Alkaline Fuel Cell (AFC)");
- the lower-case words of `wamerican`'s word list, each a text of its own, so that words
  the other texts never show are trained too.

Nothing is taken from the texts that measure the model: neither WordNet's nor the computing
dictionary's text is taken, nor any dictionary entry drawn from WordNet, and every
sentence equal (ignoring case) to a WordNet definition or example, or to a sentence of the
computing dictionary the benchmark asks from (dict-foldoc), is dropped. The model tool
also drops any text equal to a document or query of bench/compare_quality.py's tasks.

Besides whole sentences the corpus holds short spans of a few words cut from them, so
that phrases and single words are trained too. Everything is deterministic for a seed,
given the same package versions.
"""

from __future__ import annotations

import gzip
import random
import re
import subprocess
from pathlib import Path

PY_DOC_SOURCES = Path("/usr/share/doc/python3.11/html/_sources")
DEBIAN_FAQ = Path("/usr/share/doc/debian/FAQ/debian-faq.en.txt.gz")
FORTUNES = Path("/usr/share/games/fortunes")
GCIDE = Path("/usr/share/dictd/gcide")
VERA = Path("/usr/share/dictd/vera")
WORDNET = Path("/usr/share/wordnet")

MIN_WORDS, MAX_WORDS = 3, 60
MAX_CHARS = 150  # longer sentences cost the encoder most and add little
SENTENCE_END = re.compile(r"(?<=[.!?])[\"')\]]*\s+(?=[\"'(\[]?[A-Z0-9])")
WORD = re.compile(r"[A-Za-z][A-Za-z'-]*")
TROFF_ESCAPE = re.compile(r"\\f[BIRPC]|\\f\(..|\\f\[[A-Z]*\]|\\\(..|\\[&|^/,%:]|\\\*\(..|\\\*.")
RST_MARKUP = re.compile(r":[a-z:]+:`~?!?([^`<]*?)(?:\s*<[^>]*>)?`|``([^`]*)``|\*\*([^*]*)\*\*|`([^`]*)`_*")


def _clean(text: str) -> str:
    return " ".join(text.split())


def split_sentences(text: str) -> list[str]:
    return [_clean(s) for s in SENTENCE_END.split(text) if s.strip()]


def paragraphs(lines) -> list[str]:
    """Joins consecutive non-blank lines into one paragraph each."""
    out, cur = [], []
    for line in lines:
        if line.strip():
            cur.append(line.strip())
        elif cur:
            out.append(" ".join(cur))
            cur = []
    if cur:
        out.append(" ".join(cur))
    return out


def package_descriptions() -> list[str]:
    dump = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True, check=True).stdout
    texts, cur = [], None
    for line in dump.splitlines():
        if line.startswith("Description:"):
            short = line[len("Description:"):].strip()
            texts.append(short)
            cur = []
        elif cur is not None and line.startswith(" "):
            body = line[1:]
            cur.append("" if body.strip() == "." else body)
        elif cur is not None:
            texts.extend(paragraphs(cur))
            cur = None
    if cur:
        texts.extend(paragraphs(cur))
    return texts


def _package_files(package: str) -> list[Path]:
    out = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
    return sorted(Path(p) for p in out.splitlines() if p.strip())


def man_pages() -> list[str]:
    texts = []
    for package in ("manpages", "manpages-dev"):
        for path in _package_files(package):
            if "/man/man" not in str(path) or not path.name.endswith(".gz") or path.is_symlink():
                continue
            try:
                raw = gzip.decompress(path.read_bytes()).decode("utf-8", "replace")
            except (OSError, EOFError):
                continue
            lines = []
            for line in raw.splitlines():
                if line.startswith(("'", ".\\\"")):
                    continue
                if line.startswith("."):
                    # A macro line: paragraph breaks end a paragraph; font macros keep their words.
                    macro, _, rest = line.partition(" ")
                    if macro in (".B", ".I", ".BR", ".IR", ".RB", ".RI", ".BI", ".IB", ".SM"):
                        lines.append(rest.replace('"', ""))
                    else:
                        lines.append("")
                    continue
                lines.append(line)
            for p in paragraphs(lines):
                texts.append(TROFF_ESCAPE.sub("", p).replace("\\-", "-").replace("\\e", "\\"))
    return texts


def python_docs() -> list[str]:
    texts = []
    for path in sorted(PY_DOC_SOURCES.rglob("*.txt")):
        lines = []
        in_code = False
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            stripped = line.strip()
            if in_code:
                if stripped and not line.startswith((" ", "\t")):
                    in_code = False
                else:
                    continue
            if stripped.startswith("..") or stripped.startswith(">>>") or set(stripped) <= set("=-~^*#+\"'`:"):
                lines.append("")
                in_code = stripped.endswith("::") and stripped.startswith("..")
                continue
            if stripped.endswith("::"):
                in_code = True
                line = line.rstrip()[:-1]
            lines.append(line)
        for p in paragraphs(lines):
            texts.append(RST_MARKUP.sub(lambda m: next(g for g in m.groups() if g is not None), p))
    return texts


def debian_faq() -> list[str]:
    raw = gzip.decompress(DEBIAN_FAQ.read_bytes()).decode("utf-8", "replace")
    # Question headings ("3.4. How do I ...?") stand alone; strip their numbers.
    lines = [re.sub(r"^\s*\d+(\.\d+)*\.\s+", "", line) for line in raw.splitlines()]
    return paragraphs(lines)


def fortunes() -> list[str]:
    files = set()
    for package in ("fortunes", "fortunes-min"):
        files.update(p for p in _package_files(package)
                     if p.parent == FORTUNES and "." not in p.name and p.is_file())
    texts = []
    for path in sorted(files):
        raw = path.read_text(encoding="utf-8", errors="replace")
        for cookie in raw.split("\n%\n"):
            # Attribution lines ("-- Mark Twain") carry names, not sentences.
            body = [ln for ln in cookie.splitlines() if not ln.strip().startswith("--")]
            texts.append(" ".join(ln.strip() for ln in body))
    return texts


POD_MARKUP = re.compile(r"[A-Z]<+\s*([^<>]*?)\s*>+")
ASCIIDOC_MARKUP = re.compile(r"linkgit:([\w-]+)\[\d\]|[`*'_]{1,2}([^`*'_]+)[`*'_]{1,2}")


def perl_docs() -> list[str]:
    texts = []
    for path in _package_files("perl-doc"):
        if path.suffix != ".pod":
            continue
        lines = []
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            if line.startswith("="):
                head, _, rest = line.partition(" ")
                # Headings and list items stand alone (the FAQ's questions are headings).
                lines += ["", rest if head in ("=head1", "=head2", "=head3", "=item") else "", ""]
            elif line.startswith((" ", "\t")):
                lines.append("")  # verbatim code
            else:
                lines.append(line)
        for p in paragraphs(lines):
            for _ in range(3):  # nested codes
                p = POD_MARKUP.sub(r"\1", p)
            texts.append(p)
    return texts


def git_docs() -> list[str]:
    texts = []
    for path in _package_files("git-doc"):
        if path.suffix != ".txt" or path.is_symlink():
            continue
        lines = []
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            s = line.strip()
            if not s or line.startswith((" ", "\t")) or set(s) <= set("=-~^+.*/") or s.startswith(("[", "include::", "ifdef", "endif", "//", ":")):
                lines.append("")
            else:
                lines.append(line)
        for p in paragraphs(lines):
            texts.append(ASCIIDOC_MARKUP.sub(lambda m: m.group(1) or m.group(2), p))
    return texts


def handbook() -> list[str]:
    from html.parser import HTMLParser

    class Text(HTMLParser):
        BLOCKS = {"p", "li", "h1", "h2", "h3", "h4", "dt", "dd", "td", "title", "div", "pre", "br"}

        def __init__(self):
            super().__init__()
            self.parts, self.skip = [], 0

        def handle_starttag(self, tag, attrs):
            if tag in ("pre", "script", "style"):
                self.skip += 1
            if tag in self.BLOCKS:
                self.parts.append("\n\n")

        def handle_endtag(self, tag):
            if tag in ("pre", "script", "style"):
                self.skip = max(0, self.skip - 1)
            if tag in self.BLOCKS:
                self.parts.append("\n\n")

        def handle_data(self, data):
            if not self.skip:
                self.parts.append(data.replace("\n", " "))

    texts = []
    for path in _package_files("debian-handbook"):
        if path.suffix != ".html" or "/en-US/" not in str(path) or path.is_symlink():
            continue
        parser = Text()
        parser.feed(path.read_text(encoding="utf-8", errors="replace"))
        texts += paragraphs("".join(parser.parts).splitlines())
    return texts


DICTD_BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
GCIDE_TAG_LINE = re.compile(r"^\s*\[[^\]]*\]\s*$")
GCIDE_SOURCE = re.compile(r"\[(?:1913 Webster|PJC|Webster 1913 Suppl\.|Century Dict\.)[^\]]*\]")
GCIDE_LABEL = re.compile(r"\[(?:Obs|R|Colloq|Prov\. Eng|Archaic|Scot|Slang|U\. ?S|Poetic|Cant)[^\]]*\]\.?"
                         r"|\((?:[A-Z][a-z]*\.\s*)+\)")
GCIDE_MARKUP = re.compile(r"\[[^\]\s]{1,8}\]|[\\`*]")  # accent codes, pronunciations, syllables
# A derived form run in after the definition: "-- Ep`i*phyt"ic*al*ly, adv."
GCIDE_RUN_IN = re.compile(r"\s--\s\S*[`*\"].*$")
# An author after a quotation or inside a definition: "--Shak.", "-- 2 Kings viii. 13"
GCIDE_CITATION = re.compile(r"\s*--\s*[A-Z0-9][^.]*(?:\.[^.]*){0,3}$")
GCIDE_INLINE_CITATION = re.compile(r"\s*--\s*[A-Z][\w. ]*?\.(?=\s|$)")


def dictd_number(text: str) -> int:
    value = 0
    for c in text:
        value = value * 64 + DICTD_BASE64.index(c)
    return value


def dictd_articles(base: Path) -> list[str]:
    """The articles of a dictd dictionary, each once, in file order."""
    data = gzip.decompress(base.with_suffix(".dict.dz").read_bytes())  # the index counts bytes
    spans = set()
    for line in base.with_suffix(".index").read_text(encoding="utf-8").splitlines():
        fields = line.split("\t")
        if len(fields) == 3 and not fields[0].startswith("00-database"):
            spans.add((dictd_number(fields[1]), dictd_number(fields[2])))
    return [data[offset : offset + length].decode("utf-8", "replace") for offset, length in sorted(spans)]


def _gcide_block(lines: list[str]) -> str:
    """One block of an article (a sense, a quotation, a note or a synonym list) as plain text."""
    quotation = all(line.startswith(" " * 10) for line in lines)
    text = GCIDE_SOURCE.sub("", " ".join(line.strip() for line in lines))
    if quotation:
        text = GCIDE_CITATION.sub("", text)
    elif text.startswith("Syn:"):
        words = (w.strip(" .{}") for w in re.split(r"[;,]", text[4:]))
        text = ", ".join(w for w in words if w)
    else:
        text = re.sub(r"^(?:(?:Note|Usage):\s*)?(?:\d+\.\s*)?(?:\([a-z]\)\s*)?", "", text)
        text = GCIDE_INLINE_CITATION.sub("", GCIDE_RUN_IN.sub("", text))
    text = GCIDE_LABEL.sub("", text).replace("{", "").replace("}", "")
    # "?" inside a text stands for a Greek letter the dictionary could not show.
    if GCIDE_MARKUP.search(text) or "?" in text.rstrip("?"):
        return ""
    return _clean(text)


def gcide() -> list[str]:
    texts = []
    for article in dictd_articles(GCIDE):
        if "WordNet" in article:
            continue
        lines = article.split("\n")
        # The head (word, pronunciation, part of speech, etymology) ends where its brackets close.
        depth, head_end = 0, 0
        for head_end, line in enumerate(lines):
            depth += line.count("[") - line.count("]")
            if depth <= 0:
                break
        block = []
        for line in lines[head_end + 1 :] + [""]:
            if line.strip() and not GCIDE_TAG_LINE.match(line):
                block.append(line)
            elif block:
                texts.append(_gcide_block(block))
                block = []
    return [t for t in texts if t]


def vera() -> list[str]:
    texts = []
    for article in dictd_articles(VERA):
        acronym, _, body = article.strip().partition("\n")
        # The expansion, without its bracketed context ("(IBM, HDD)", "[technology]").
        expansion = _clean(re.sub(r'\([^)]*\)|\[[^\]]*\]|"[^"]*"', "", body)).rstrip(" ,")
        if acronym and expansion and "\n" not in acronym.strip():
            texts.append(f"{expansion} ({acronym.strip()})")
    return texts


SOURCES = {"package descriptions": package_descriptions, "manual pages": man_pages,
           "python documentation": python_docs, "debian faq": debian_faq, "fortunes": fortunes, "perl documentation": perl_docs,
           "git documentation": git_docs, "debian handbook": handbook, "gcide": gcide,
           "vera": vera}


def word_list() -> list[str]:
    path = Path("/usr/share/dict/american-english")
    words = path.read_text(encoding="utf-8").split() if path.is_file() else []
    return [w for w in words if w.isascii() and w.isalpha() and w.islower()]


def wordnet_texts() -> set[str]:
    """Every definition and quoted example of WordNet, lower-cased (empty when WordNet is absent)."""
    out = set()
    for pos in ("noun", "verb", "adj", "adv"):
        path = WORDNET / f"data.{pos}"
        if not path.is_file():
            continue
        for line in path.read_text(encoding="ascii", errors="replace").splitlines():
            _, sep, gloss = line.partition(" | ")
            if not sep:
                continue
            for part in re.split(r';\s*|"', gloss):
                part = part.strip().strip('"').strip().lower()
                if part:
                    out.add(part)
                    out.add(part.rstrip(".!?"))
    return out


def dictionary_texts() -> set[str]:
    """Every sentence of the computing dictionary the benchmark asks from (dict-foldoc), lower-cased."""
    out = set()
    root = Path("/usr/share/dictd")
    for path in [root / "foldoc.dict.dz"] if (root / "foldoc.dict.dz").is_file() else []:
        text = gzip.decompress(path.read_bytes()).decode("utf-8", "replace")
        for s in split_sentences(text):
            out.add(s.lower().rstrip(".!?"))
    return out


def excluded_texts() -> set[str]:
    return wordnet_texts() | dictionary_texts()


def acceptable(sentence: str) -> bool:
    words = sentence.split()
    if not MIN_WORDS <= len(words) <= MAX_WORDS or len(sentence) > MAX_CHARS:
        return False
    letters = sum(c.isalpha() for c in sentence)
    if letters < 0.6 * len(sentence) or not sentence.isascii():
        return False
    # Mostly real words, not code, options or paths.
    return len(WORD.findall(sentence)) >= 0.7 * len(words)


def build(seed: int, spans_per_sentence: float = 0.25, excluded: set[str] | None = None,
          log=print) -> list[str]:
    excluded = excluded or set()
    seen, sentences = set(), []
    for name, read in SOURCES.items():
        before = len(sentences)
        for text in read():
            for s in split_sentences(text):
                key = s.lower()
                if key in seen or key.rstrip(".!?") in excluded or not acceptable(s):
                    continue
                seen.add(key)
                sentences.append(s)
        log(f"{name}: {len(sentences) - before:,} sentences")
    rng = random.Random(seed)
    spans = []
    for s in sentences:
        if rng.random() >= spans_per_sentence:
            continue
        words = WORD.findall(s)
        if not words:
            continue
        n = min(len(words), rng.choice((1, 1, 2, 2, 3, 4)))
        start = rng.randrange(len(words) - n + 1)
        span = " ".join(words[start:start + n])
        if span.lower() not in seen and span.lower() not in excluded:
            seen.add(span.lower())
            spans.append(span)
    log(f"short spans: {len(spans):,}")
    words = [w for w in word_list() if w not in seen and w not in excluded]
    log(f"words: {len(words):,}")
    corpus = sentences + spans + words
    rng.shuffle(corpus)
    return corpus
