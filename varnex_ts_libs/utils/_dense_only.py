"""Refusal of sparse matrices by the entry points that index, stack or reshape their input as a dense
array.

numpy and scipy fail on a sparse matrix deep inside such code, with errors about concatenation,
ambiguous lengths or indices that do not name the input; `refuse_sparse` refuses it at the entry
with the TypeError that scikit-learn raises for sparse input where dense data is required.
"""

import scipy.sparse
from sklearn.utils.validation import check_array


def refuse_sparse(X, input_name=""):
    """`X` itself unless it is a scipy sparse matrix or array, which raises scikit-learn's
    TypeError ("Sparse data was passed ..., but dense data is required. Use '.toarray()' to
    convert to a dense numpy array."). Dense input is neither read nor converted."""
    if scipy.sparse.issparse(X):
        check_array(X, accept_sparse=False, input_name=input_name)
    return X
