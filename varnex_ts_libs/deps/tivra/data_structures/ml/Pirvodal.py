"""View of a TF-IDF model fitted by the engine."""


class Pirvodal:
    """A TF-IDF model over documents named by label values, with terms from windows of data series.

    Weights are raw term counts times the smoothed inverse document frequency, each document
    l2-normalised (scikit-learn's ``TfidfTransformer`` defaults); 0 for a term a document lacks.
    """

    def __init__(self, tsc, j_pirvodal):
        self._tsc = tsc
        self._j_pirvodal = j_pirvodal

    def predict(self, term_map, default_doc=None):
        """The document most similar (cosine) to the given term counts, a dict term -> count;
        ``default_doc`` when none of its terms is known."""
        j_term_map = self._tsc.lenvatri.convert_to_java_map(term_map)
        if default_doc is None:
            return self._j_pirvodal.predict(j_term_map)
        return self._j_pirvodal.predict(j_term_map, default_doc)

    def get_weight(self, doc, term):
        """The tf-idf weight of ``term`` in ``doc``."""
        return self._j_pirvodal.getWeight(doc, term)

    def get_term_freq(self, doc, term):
        """The number of times ``term`` occurs in ``doc``."""
        return self._j_pirvodal.getTermFreq(doc, term)

    def get_doc_freq(self, term):
        """The number of documents in which ``term`` occurs."""
        return self._j_pirvodal.getDocFreq(term)

    def __str__(self):
        return str(self._j_pirvodal.toString())

    def __repr__(self):
        return self.__str__()
