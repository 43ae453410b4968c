"""Checks our static embedding runtime against independent encoders on the same
model files: token ids against the `tokenizers` library, vectors against
model2vec's StaticModel. Our side runs through the `embed_text` tool of the C++
build (QUORBINDB_BUILD_DIR, default build/ in the project root)."""

from __future__ import annotations

import json
import os
import random
import subprocess
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
tokenizers = pytest.importorskip("tokenizers")
model2vec = pytest.importorskip("model2vec")

ROOT = Path(__file__).resolve().parents[2]
MODEL_DIR = ROOT / "assets" / "model"
BUILD_DIR = Path(os.environ.get("QUORBINDB_BUILD_DIR", ROOT / "build"))
TOOL = BUILD_DIR / "embed_text"
MAX_TOKENS = 512

if not TOOL.exists():
    pytest.skip(f"{TOOL} not built", allow_module_level=True)


def varied_texts() -> list[str]:
    fixed = [
        "",
        "   \t\n ",
        "Hello, world!",
        "The quick brown fox jumps over the lazy dog.",
        "Café naïve résumé Ångström ÉCOLE façade jalapeño",
        "e\u0301 a\u0323\u0302 o\u0302\u0323 decomposed accents",
        "İstanbul ISTANBUL ıi straße STRASSE ΣΊΣΥΦΟΣ σίσυφος",
        "中文文本的分词测试，看看每个字是否单独成词。",
        "日本語の文章とカタカナ、ひらがな。",
        "한국어 문장도 들어갑니다",
        "Русский текст, с пунктуацией — и тире.",
        "عربي نص مع علامات، وترقيم؟",
        "हिन्दी वाक्य में मात्राएँ हैं।",
        "ภาษาไทยไม่มีช่องว่างระหว่างคำ",
        "emoji 😀👍🏽 family 👨‍👩‍👧 flags 🇩🇪",
        "url https://example.com/a/b?c=d&e=f#frag mail someone@example.org",
        "numbers 3.14159 1,000,000 -42 +7 1e-9 0xDEADBEEF",
        "[CLS] literal [SEP] tokens [MASK] and [UNK] and [PAD] and [cls] lower",
        "x[UNK]y[MASK]z",
        "zero\u200bwidth\u200djoiner\ufeffbom\u00adsoft hyphen",
        "control\x00chars\x07here\x1b[0m and \ufffd replacement",
        "tabs\tand\nnewlines\r\nand\u3000ideographic\u00a0nbsp\u2028sep",
        "supercalifragilisticexpialidocious antidisestablishmentarianism",
        "a" * 100,
        "a" * 101,
        "b" * 99 + "é",
        "Ｆｕｌｌｗｉｄｔｈ ｌｅｔｔｅｒｓ ＡＢＣ １２３",
        "ﬁ ligature ﬀ ﬃ Ⅻ ½ ² ™ ℃",
        "!!!???...,,,;;;:::---___***&&&%%%$$$###@@@",
        "«quotes» „German“ ‘single’ “double” 「括弧」",
        "math ∑∫√∞≠≤≥ arrows →←↑↓ box ┌─┐",
        "I'm can't won't y'all rock'n'roll",
        "CamelCaseWordsAndSnake_case_words and kebab-case-words",
        "ǅ ǈ ǋ titlecase digraphs",
        "\U0002A6D6 \U0002B820 \U0002B91F \U0002CEB0 \U00030000 CJK extensions",
        "𝐁𝐨𝐥𝐝 𝑖𝑡𝑎𝑙𝑖𝑐 math alphanumerics",
    ]
    long_words = " ".join(["internationalization"] * 400)  # > 3,072 chars
    long_cjk = "汉字" * 2000  # thousands of one-char tokens
    long_punct = "a." * 3000  # over 512 tokens inside the cut
    long_unknown = ("\U0001F600 " * 300) + "tail words at the end " * 50
    long_mixed = ("Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 80)
    texts = fixed + [long_words, long_cjk, long_punct, long_unknown, long_mixed]

    rng = random.Random(20240611)
    pools = [
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
        "áéíóúàèìòùâêîôûäëïöüçñåøæœßÁÉÍÓÚÀÈÌÒÙÂÊÎÔÛÄËÏÖÜÇÑÅØÆŒ",
        "\u0300\u0301\u0302\u0308\u0323\u0327\u0330\u0345\u05b0\u0651",
        "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年",
        ".,;:!?-_()[]{}<>\"'/\\|@#$%^&*+=~`",
        "      \t\n",
        "😀🎉🔥💡✨→✓©®€£¥",
    ]
    for _ in range(300):
        n = rng.randint(1, 200)
        weights = [rng.random() for _ in pools]
        chars = []
        for _ in range(n):
            pool = rng.choices(pools, weights)[0]
            chars.append(rng.choice(pool))
        texts.append("".join(chars))
    return texts


@pytest.fixture(scope="module")
def texts() -> list[str]:
    return varied_texts()


@pytest.fixture(scope="module")
def ours(texts):
    out = subprocess.run(
        [str(TOOL), "--model", str(MODEL_DIR), "--ids", "--raw-ids"],
        input=json.dumps(texts).encode(), capture_output=True, check=True, timeout=120,
    )
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def builtin(texts):
    out = subprocess.run([str(TOOL)], input=json.dumps(texts).encode(),
                         capture_output=True, check=True, timeout=120)
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def reference_tokenizer():
    return tokenizers.Tokenizer.from_file(str(MODEL_DIR / "tokenizer.json"))


@pytest.fixture(scope="module")
def reference_model():
    return model2vec.StaticModel.from_pretrained(str(MODEL_DIR))


def median_token_bytes(tok) -> int:
    lengths = sorted(len(t.encode()) for t in tok.get_vocab())
    return lengths[len(lengths) // 2]


def test_raw_token_ids_equal_tokenizers_library(texts, ours, reference_tokenizer):
    ref = [e.ids for e in reference_tokenizer.encode_batch(texts, add_special_tokens=False)]
    mismatched = [(t[:60], r[:20], o[:20]) for t, r, o in zip(texts, ref, ours["raw_ids"]) if r != o]
    assert not mismatched, mismatched[:5]


def test_kept_ids_follow_cut_drop_and_limit(texts, ours, reference_tokenizer):
    unk = reference_tokenizer.token_to_id("[UNK]")
    cut = MAX_TOKENS * median_token_bytes(reference_tokenizer)
    assert cut == 3072
    for text, got in zip(texts, ours["ids"]):
        ids = reference_tokenizer.encode(text[:cut], add_special_tokens=False).ids
        want = [i for i in ids if i != unk][:MAX_TOKENS]
        assert got == want, text[:60]


def test_vectors_match_model2vec(texts, ours, reference_tokenizer, reference_model):
    table = np.asarray(reference_model.embedding, dtype=np.float64)
    got = np.asarray(ours["vectors"], dtype=np.float64)
    assert got.shape == (len(texts), 64)

    # Reference vectors by the rules themselves on model2vec's weight table.
    for text, ids, vec in zip(texts, ours["ids"], got):
        if not ids:
            assert not vec.any(), text[:60]
            continue
        want = table[ids].mean(axis=0)
        want /= max(np.linalg.norm(want), 1e-12)
        assert float(vec @ want) >= 0.9999, text[:60]
        assert abs(np.linalg.norm(vec) - 1.0) < 1e-5

    # model2vec's own encode truncates before it drops unknown tokens; where the
    # two orders agree its vectors must match ours outright.
    cut = MAX_TOKENS * median_token_bytes(reference_tokenizer)
    agree = [i for i, t in enumerate(texts)
             if len(reference_tokenizer.encode(t[:cut], add_special_tokens=False).ids) <= MAX_TOKENS]
    assert len(agree) > 300
    m2v = reference_model.encode([texts[i] for i in agree])
    for row, i in enumerate(agree):
        a, b = got[i], np.asarray(m2v[row], dtype=np.float64)
        if not b.any():
            assert not a.any(), texts[i][:60]
            continue
        cos = float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))
        assert cos >= 0.9999, texts[i][:60]


def test_linked_model_equals_model_files(ours, builtin):
    assert builtin["dim"] == 64
    assert np.allclose(np.asarray(builtin["vectors"]), np.asarray(ours["vectors"]), atol=0)


def test_every_code_point_tokenises_like_tokenizers_library(reference_tokenizer):
    # Each code point inside a word, alone, and doubled; 32 code points per text.
    cps = [c for c in range(1, 0x110000) if not 0xD800 <= c <= 0xDFFF]
    texts = []
    for i in range(0, len(cps), 32):
        texts.append(" ".join(f"a{chr(c)}b {chr(c)} x{chr(c)}{chr(c)}z" for c in cps[i:i + 32]))
    out = subprocess.run(
        [str(TOOL), "--model", str(MODEL_DIR), "--raw-ids"],
        input=json.dumps(texts).encode(), capture_output=True, check=True, timeout=300,
    )
    ours = json.loads(out.stdout)["raw_ids"]
    ref = [e.ids for e in reference_tokenizer.encode_batch(texts, add_special_tokens=False)]
    bad = [hex(ord(texts[i][1])) for i in range(len(texts)) if ours[i] != ref[i]]
    assert not bad, f"{len(bad)} groups differ, first at code points starting {bad[:5]}"
