"""View of one prediction made by the forecasting engine."""


class Prediction:
    """The basic unit for a value returned from forecasting; values are either a float or a list."""

    def __init__(self, tsc, j_prediction):
        self._tsc = tsc
        self._j_prediction = j_prediction

    @property
    def value(self):
        """The value of the prediction.

        Returns
        -------
        float or list
        """
        v = self._tsc.lenvatri.cast_to_py_if_necessary(self._j_prediction.getValue())[0]
        if self._tsc.lenvatri.is_instance_of_java_class(v, "java.util.List"):
            size = v.size()
            return [v.get(i) for i in range(size)]
        return v

    @property
    def lower_bound(self):
        """The lower bound of the confidence interval.

        Returns
        -------
        float
        """
        return self._j_prediction.getLowerBound()

    @property
    def upper_bound(self):
        """The upper bound of the confidence interval.

        Returns
        -------
        float
        """
        return self._j_prediction.getUpperBound()

    @property
    def error(self):
        """The error of the prediction.

        Returns
        -------
        float
        """
        return self._j_prediction.getError()

    def toString(self):
        """The engine's text of the prediction."""
        return str(self._j_prediction.toString())

    def __str__(self):
        return str(self._j_prediction.toString())
