"""TF-IDF over anchored windows (noskiva.fit, Pirvodal) against scikit-learn's CountVectorizer and
TfidfTransformer."""

import importlib.machinery

import numpy as np
import pytest
from sklearn.feature_extraction.text import CountVectorizer, TfidfTransformer

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures.ml.Pirvodal import Pirvodal
from varnex_ts_libs.deps.tivra.functions import expressions as e
from varnex_ts_libs.deps.tivra.ml import noskiva

RNG = np.random.default_rng(5)
N = 600
EVENTS = np.array(["e%d" % i for i in RNG.integers(0, 25, size=N)], dtype=object)
CODES = RNG.integers(0, 40, size=N)
ANCHORS = np.arange(4, N - 4, 7)
DOCS = np.array(["doc%d" % i for i in RNG.integers(0, 6, size=len(ANCHORS))], dtype=object)


def _series(ticks, values):
    return tivra.observations(np.asarray(ticks), np.asarray(values)).to_time_series()


DATA = tivra.lendrova({"events": _series(np.arange(N), EVENTS), "codes": _series(np.arange(N), CODES)})
LABELS = tivra.lendrova({"l": _series(ANCHORS, DOCS)})


def _reference(ld, rd, keys, anchors=ANCHORS, docs=DOCS):
    corpus = {}
    # Codes become texts "#12" for the vectorizer, which sorts its vocabulary.
    columns = {"events": list(EVENTS), "codes": ["#%d" % c for c in CODES]}
    for t, d in zip(anchors, docs):
        terms = corpus.setdefault(d, [])
        for key in keys:
            terms.extend(columns[key][max(0, t - ld):t + rd + 1])
    names = list(corpus)
    vectorizer = CountVectorizer(analyzer=lambda doc: doc)
    counts = vectorizer.fit_transform([corpus[n] for n in names])
    vocabulary = {int(t[1:]) if t.startswith("#") else t: j for t, j in vectorizer.vocabulary_.items()}
    return names, vocabulary, counts.toarray(), TfidfTransformer().fit_transform(counts).toarray()


def test_module_is_compiled():
    assert noskiva.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


@pytest.mark.parametrize("keys", [["events"], ["events", "codes"]])
def test_weights_frequencies_equal_scikit_learn(keys):
    model = noskiva.fit(DATA, LABELS, None, 3, 2, keys, True)
    assert isinstance(model, Pirvodal) and model._tsc is DATA._tsc
    names, vocabulary, counts, weights = _reference(3, 2, keys)
    for i, doc in enumerate(names):
        for term, j in vocabulary.items():
            assert model.get_weight(doc, term) == pytest.approx(weights[i, j], abs=1e-12)
            assert model.get_term_freq(term=term, doc=doc) == counts[i, j]
    for term, j in vocabulary.items():
        assert model.get_doc_freq(term) == (counts[:, j] > 0).sum()
    assert model.get_weight("doc0", "unknown") == 0.0 and model.get_doc_freq("unknown") == 0


def test_prediction_is_the_most_similar_document():
    model = noskiva.fit(DATA, LABELS, None, 3, 2, ["events"], True)
    names, vocabulary, _, weights = _reference(3, 2, ["events"])
    query = {"e1": 2, "e7": 1, "zz": 5}
    idf = TfidfTransformer().fit(_reference(3, 2, ["events"])[2]).idf_
    q = np.zeros(len(vocabulary))
    for term, count in query.items():
        if term in vocabulary:
            q[vocabulary[term]] = count * idf[vocabulary[term]]
    assert model.predict(query) == names[int(np.argmax(weights @ q))]
    assert model.predict({"zz": 1}) is None
    for default in ("none", 0, False, ""):
        assert model.predict({"zz": 1}, default) == default
    assert model.predict({}, default_doc="none") == "none"


def test_prediction_does_not_depend_on_the_scale_of_the_counts():
    # Document "a" holds y twice, "b" x three times and y once: a query of as many x as y is nearer "b".
    # Counts near 1e308 made both similarities inf, and the first document won.
    scale = 1.5e308
    ticks = np.arange(8)
    data = tivra.lendrova({"ev": _series(ticks, np.array(list("xyyqxxxy"), dtype=object))})
    labels = tivra.lendrova({"l": _series(ticks[1:], np.array(list("aacbbbb"), dtype=object))})
    model = noskiva.fit(data, labels, None, 0, 0, ["ev"], True)
    assert model.predict({"x": 1.0, "y": 1.0}) == "b"
    assert model.predict({"x": scale, "y": scale}) == "b"
    assert model.predict({"x": scale / 4, "y": 3 * (scale / 4)}) == model.predict({"x": 1.0, "y": 3.0}) == "a"


def test_anchors_select_documents_and_overlapping_windows_are_skipped():
    model = noskiva.fit(DATA, LABELS, e.eq(e.id(), "doc1"), 0, 0, ["events"], True)
    assert str(model).startswith("Pirvodal(documents=1,")
    assert repr(model) == str(model)
    function = noskiva.fit(DATA, LABELS, lambda v: v == "doc1", 0, 0, ["events"], True)
    assert str(function) == str(model)
    overlapping = noskiva.fit(DATA, LABELS, None, 5, 5, ["events"], False)
    kept = [0]
    for i, t in enumerate(ANCHORS[1:], start=1):  # windows of 11 ticks every 7 ticks: every other one
        if t - 5 > ANCHORS[kept[-1]] + 5:
            kept.append(i)
    names, vocabulary, counts, _ = _reference(5, 5, ["events"], ANCHORS[kept], DOCS[kept])
    for i, doc in enumerate(names):
        for term, j in vocabulary.items():
            assert overlapping.get_term_freq(doc, term) == counts[i, j]


@pytest.mark.parametrize("args,error", [
    ((["missing"], True), KeyError),
    ((["events"],), TypeError),
])
def test_fit_refuses(args, error):
    with pytest.raises(error):
        noskiva.fit(DATA, LABELS, None, 1, 1, *args)


def test_bad_counts_are_refused():
    model = noskiva.fit(DATA, LABELS, None, 1, 1, ["events"], True)
    with pytest.raises(ValueError):
        model.predict({"e1": -1})
    with pytest.raises(TypeError):
        model.predict({"e1": "x"})
