"""Matrix profiles of a series computed by the engine, and the discords, motifs and segmentation
read from them.

The profile entry i is the z-normalised Euclidean distance of the subsequence of length m starting at
observation i to its nearest non-trivial neighbour (|i - j| > ceil(m / 4)); the index entry is that
neighbour's position. m must lie between 3 and half the series length, and the values must be finite
(ValueError otherwise).
"""

from varnex_ts_libs.deps.tivra.data_structures import Observation


def __py_result(j_pair):
    """The engine pair (profile, index) as a tuple of two new lists."""
    profile = []
    for value in j_pair.left():
        profile.append(value)
    index = []
    for value in j_pair.right():
        index.append(value)
    return profile, index


def stamp(ts, m, sampling=0.2, num_threads=None):
    """Matrix profile by STAMP: exact distance profiles of a ``sampling`` share of the subsequences,
    taken in a seeded random order (an approximation from above unless ``sampling`` is 1).

    Parameters
    ----------
    ts : TimeSeries
        A series of numbers.
    m : int
        Subsequence length.
    sampling : float, default 0.2
        Share of the subsequences whose distance profiles are computed, in (0, 1].
    num_threads : int, optional
        Engine threads to use (0 or None: every available thread).

    Returns
    -------
    tuple of list
        (matrix profile, matrix-profile index).
    """
    tsc = ts._tsc
    entry = tsc.packages.time_series.ml.matrix_profile.MatrixProfiles.stamp
    if num_threads is None:
        return __py_result(entry(ts._j_ts, m, sampling))
    return __py_result(entry(ts._j_ts, m, None, sampling, num_threads))


def stomp(ts, m):
    """Exact matrix profile by STOMP on the engine's threads: (matrix profile, matrix-profile index) of
    the series ``ts`` for subsequences of length ``m``, as ``stamp`` gives them."""
    tsc = ts._tsc
    entry = tsc.packages.time_series.ml.matrix_profile.MatrixProfiles.stomp
    return __py_result(entry(ts._j_ts, m))


def scrimp_plus_plus(ts, m, relative_step_size=0.25, runtime=-1):
    """Anytime matrix profile by SCRIMP++: PreSCRIMP, then diagonals in a seeded random order;
    (matrix profile, matrix-profile index) of ``ts`` for subsequences of length ``m``, as ``stamp``
    gives them.

    Parameters
    ----------
    relative_step_size : float, default 0.25
        PreSCRIMP computes a distance profile every ``floor(relative_step_size * m)`` subsequences.
    runtime : int, default -1
        Seconds the computation may take; -1 runs to completion (the exact profile).
    """
    tsc = ts._tsc
    entry = tsc.packages.time_series.ml.matrix_profile.MatrixProfiles.scrimpPlusPlus
    return __py_result(entry(ts._j_ts, m, relative_step_size, runtime))


def discords(ts, mp, exclusion_zone, k):
    """The k largest finite profile values, none within ``exclusion_zone`` positions of one taken
    before, as observations (start tick of the subsequence, profile value).

    Parameters
    ----------
    ts : TimeSeries
        The series the profile was computed on.
    mp : list
        Its matrix profile.
    exclusion_zone : int or float
        Positions around a discord that no other discord may take (negative: ceil(m / 4)).
    k : int
        Number of discords asked for.

    Returns
    -------
    list of Observation
    """
    j_mp = ts._tsc.lenvatri.convert_to_java_list(mp)
    answer = ts._tsc.packages.time_series.ml.matrix_profile.PythonConnector.discords(ts._j_ts, j_mp, exclusion_zone, k)
    result = []
    for j_obs in answer:
        time_tick = j_obs.getTimeTick()
        value = j_obs.getValue()
        result.append(Observation(ts._tsc, time_tick, value))
    return result


def motifs(ts, mp_and_index, max_motifs=3, radius=2.0, n_neighbors=-1, exclusion_zone=-1.0):
    """Motifs by increasing distance: a subsequence with its nearest neighbour, and the subsequences
    within ``radius`` times their distance.

    Parameters
    ----------
    ts : TimeSeries
        The series the profile was computed on.
    mp_and_index : pair
        (matrix profile, matrix-profile index).
    max_motifs : int, default 3
        Most motifs to report.
    radius : float, default 2.0
        Neighbours lie within ``radius`` times the motif pair's distance.
    n_neighbors : int, default -1
        Most neighbours per motif besides the pair (-1: all).
    exclusion_zone : float, default -1.0
        Positions around each member that no other member may take (-1: ceil(m / 4)).

    Returns
    -------
    tuple of list
        (start ticks of the members of each motif, the distance of each motif's pair).
    """
    entry = ts._tsc.packages.time_series.ml.matrix_profile.PythonConnector.motifs
    j_ts = ts._j_ts
    j_mp = ts._tsc.lenvatri.convert_to_java_list(mp_and_index[0])
    j_index = ts._tsc.lenvatri.convert_to_java_list(mp_and_index[1])
    j_pair = entry(j_ts, j_mp, j_index, max_motifs, radius, n_neighbors, exclusion_zone)
    members = []
    for j_motif in j_pair.left():
        ticks = []
        for tick in j_motif:
            ticks.append(tick)
        members.append(ticks)
    distances = []
    for distance in j_pair.right():
        distances.append(distance)
    return members, distances


def fluss(mp_index, m=-1):
    """The FLUSS corrected arc curve of a matrix-profile index (low values mark regime changes).

    Parameters
    ----------
    mp_index : list
        A matrix-profile index.
    m : int, default -1
        Subsequence length; the curve is 1 within 5 m of both ends (-1: no end correction).

    Returns
    -------
    list of float
    """
    from varnex_ts_libs.deps.tivra.data_structures.context import get_or_create

    tsc = get_or_create()
    entry = tsc.packages.time_series.ml.matrix_profile.PythonConnector.fluss
    answer = entry(tsc.lenvatri.convert_to_java_list(mp_index), m)
    result = []
    for value in answer:
        result.append(value)
    return result
