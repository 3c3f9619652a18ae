"""Alert feature encoder of the incident-alert example.

Turns monitoring alerts (JSON objects) into fixed-length vectors of small integer symbol ids, one
or more per alert field, through lookup dictionaries learned from the alerts themselves, under one
of four encoding formats ("v1" to "v4"); stores and reloads the dictionaries as a JSON file.
"""

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import InputAdapterRawToEncoded
import logging
import importlib
import collections
import functools
import numpy as np
import json

from varnex_ts_libs.deps.tivra.ml.causal_modeling.util import PlainDataUnpickler
from varnex_ts_libs.utils.regular_file import open_regular_file, written_file


def _import_keeping_root_logger(name):
    """Import the module `name` and leave the root logger's level and handlers as they were.

    lazy_import calls ``logging.basicConfig(level=logging.INFO)`` when it is first imported: the
    root logger would pass every INFO record of every library to a new stderr handler, and the
    caller's own later ``basicConfig`` (a log file, another level) would do nothing.
    """
    root = logging.getLogger()
    level, handlers = root.level, list(root.handlers)
    try:
        return importlib.import_module(name)
    finally:
        for handler in [h for h in root.handlers if h not in handlers]:
            root.removeHandler(handler)
            handler.close()
        root.setLevel(level)


lazy_import = _import_keeping_root_logger("lazy_import")
word_tokenize = lazy_import.lazy_callable("nltk.tokenize.word_tokenize")

SERVICE_KEY = "service"
RESOURCE_KEY = "resource"
EVENT_KEY = "event"
TEXT_KEY = "text"
TEXTFIELD_TAKE_NCHARS = 30
RESOURCEFIELD_TAKE_NCHARS = 3
REGION_KEY = "region"
DATACENTER_KEY = "datacenter"
SEVERITY_KEY = "severity"
TIMEDELTA_KEY = "timedelta"


def _split_resource(value, nlevels):
    """The resource positions of ``value`` for its first ``nlevels`` levels (2 or 3)."""
    levels = value.split(".")
    forms = [(levels[0][:RESOURCEFIELD_TAKE_NCHARS], 0)]
    for lev in range(1, nlevels):
        if len(levels) > lev:
            forms.append((levels[lev], 2 * lev - 1))
            forms.append((levels[lev][:RESOURCEFIELD_TAKE_NCHARS], 2 * lev))
        else:
            forms.append((None, 2 * lev - 1))
            forms.append((None, 2 * lev))
    return forms


def _json_keys(value):
    """The JSON texts under which a dictionary read from a JSON file may hold the key ``value``."""
    try:
        keys = [json.dumps(value)]
    except (TypeError, ValueError):
        return []
    if isinstance(value, float) and value.is_integer():
        keys.append(json.dumps(int(value)))
    elif isinstance(value, int) and not isinstance(value, bool):
        try:
            other = float(value)
        except OverflowError:
            other = None
        if other is not None and other == value:
            keys.append(json.dumps(other))
    return keys


def _json_key_text(key):
    """The text under which JSON writes the key ``key``, or None for a key that is no JSON key."""
    if isinstance(key, str):
        return key
    try:
        return json.dumps(key)
    except (TypeError, ValueError):  # not a JSON key: the writer refuses it itself
        return None


def _json_key_clash(obj):
    """The first JSON key text under which one mapping inside ``obj`` holds two keys, or None.

    JSON writes a key that is not text as its JSON text (5 as "5", True as "true", None as "null").
    The mappings, lists and tuples are walked depth first without recursion, each container once: a
    structure nested any depth, or one that holds itself, is left to the JSON writer to refuse.
    """
    walks = [(iter((obj,)), None)]  # per container: its items, and for a mapping the key texts met
    walked = set()
    while walks:
        items, texts = walks[-1]
        entry = next(items, walked)  # `walked` marks the end: no item is that set
        if entry is walked:
            walks.pop()
            continue
        value = entry
        if texts is not None:
            key, value = entry
            text = _json_key_text(key)
            if text is not None:
                if text in texts:
                    return text
                texts.add(text)
        if isinstance(value, (dict, list, tuple)) and id(value) not in walked:
            walked.add(id(value))
            walks.append((iter(value.items()), set()) if isinstance(value, dict) else (iter(value), None))
    return None


class appAdapterOstrelFeatures(InputAdapterRawToEncoded):
    """Alert feature encoder: learns lookup dictionaries from alerts and encodes alerts with them.

    Parameters
    ----------
    feature_version : str
        Encoding format, "v1", "v2", "v3" or "v4".
    verbose : bool
        Whether progress and warning lines are printed.
    encoder_dicts : dict or None
        Master dictionary to encode with at once.

    Attributes
    ----------
    version_to_func_map : dict
        Format names mapped to their per-alert encoding functions.
    feature_version, verbose, verbose_prefix, encoder_dicts
        The settings above; ``verbose_prefix`` is the class name that opens messages.
    """

    def __init__(self, feature_version="v4", verbose=True, encoder_dicts=None, *argv, **kwargs):
        super().__init__(*argv, **kwargs)
        self.version_to_func_map = collections.OrderedDict()
        self.version_to_func_map["v4"] = self.encode_one_ostrel_alert_v4
        self.version_to_func_map["v3"] = self.encode_one_ostrel_alert_v3
        self.version_to_func_map["v2"] = self.encode_one_ostrel_alert_v2
        self.version_to_func_map["v1"] = self.encode_one_ostrel_alert_v1
        if feature_version not in self.version_to_func_map:
            raise ValueError("ERROR: requested feature version " + str(feature_version)
                             + " is not supported (supported versions: "
                             + ",".join(self.version_to_func_map.keys()) + ")")
        self.feature_version = feature_version
        self.verbose = verbose
        self.verbose_prefix = self.__class__.__name__
        self.encoder_dicts = encoder_dicts

    def fit(self, alerts):
        """Learn the master dictionary from ``alerts`` and return it."""
        self.encoder_dicts = self.generate_lookup_dicts(alerts=alerts, encoder_version=self.feature_version,
                                                        verbose=self.verbose)
        return self.encoder_dicts

    def encode(self, alerts, id_field="id"):
        """Encode ``alerts``: returns (id matrix, alert ids, per-column description)."""
        return self.generate_static_features(alerts, id_field=id_field)

    def get_encoder_params(self):
        """The master dictionary held by the encoder (not a copy), or None."""
        return self.encoder_dicts

    def load(self, f):
        """Replace the master dictionary by the one read from a handle or file name ``f`` (a JSON
        file is read as UTF-8, JSON's encoding, whatever the locale's encoding)."""
        if hasattr(f, "read"):
            self.encoder_dicts = json.load(f)
        elif isinstance(f, str):
            if f.endswith("json"):
                with open_regular_file(f, "rt", encoding="utf-8") as fh:
                    self.encoder_dicts = json.load(fh)
            else:
                with open_regular_file(f, "rb") as fh:
                    loaded = PlainDataUnpickler.load_file(fh)
                    if self.verbose:
                        print("WARN: Pickle encoder dict format is obsolete!")
                self.encoder_dicts = loaded
        else:
            raise ValueError(self.verbose_prefix + " (ERROR): unsupported handle type " + str(type(f)))

    def save(self, f):
        """Write the master dictionary as indented, ASCII-only JSON to a handle or file name ``f``.

        A dictionary holding two keys that JSON writes as one text (the number 5 and the text "5")
        would be read back as one entry, its ids no longer those the encoder gave: a ValueError is
        raised instead, before anything is written.
        """
        if self.encoder_dicts is None:
            raise RuntimeError("%s (ERROR): Save request failed. Encoder parameters not set." % self.verbose_prefix)
        if not (hasattr(f, "write") or isinstance(f, str)):
            raise ValueError(self.verbose_prefix + " (ERROR): unsupported handle type " + str(type(f)))
        clash = _json_key_clash(self.encoder_dicts)
        if clash is not None:
            raise ValueError("%s (ERROR): Save request failed. Two keys of one dictionary are both written as the "
                             "JSON text %s and would be read back as one entry."
                             % (self.verbose_prefix, json.dumps(clash)))
        if hasattr(f, "write"):
            json.dump(self.encoder_dicts, f, indent=4)
        else:
            text = json.dumps(self.encoder_dicts, indent=4)
            with written_file(f, "wt") as fh:
                fh.write(text)

    @staticmethod
    def my_tokenize(s):
        """Word tokens of ``s``, every token holding a digit replaced by "$NUM"."""
        if isinstance(s, str):
            return list(_cached_tokens(s))
        return _number_tokens(_word_tokens(s))

    @staticmethod
    def encode_via_dict(entry, d):
        """Id of ``entry`` in the lookup dictionary ``d``; the dictionary's size when absent.

        A value that is not text is also looked up by its JSON text, the form its key takes in a
        dictionary read back from a JSON file; a number also by the JSON text of the equal number of
        the other kind (30 and 30.0), as the dictionary before the JSON round trip finds it.
        """
        if entry in d:
            return d[entry]
        if not isinstance(entry, str):
            for key in _json_keys(entry):
                if key in d:
                    return d[key]
        return len(d)

    @staticmethod
    def _encode_resource(alert, resource_dicts, nlevels, descr):
        assert isinstance(resource_dicts, list) and len(resource_dicts) == 5 and RESOURCE_KEY in alert
        out = []
        for value, k in _split_resource(alert[RESOURCE_KEY], nlevels):
            d = resource_dicts[k]
            out.append(len(d) if value is None else appAdapterOstrelFeatures.encode_via_dict(value, d))
            if descr is not None:
                descr.append(("discrete", len(d) + 1))
        return out

    @staticmethod
    def _text_value(text, text_preproc_fct):
        return " ".join(text_preproc_fct(text))[:TEXTFIELD_TAKE_NCHARS]

    @staticmethod
    def _encode_text(alert, text_dict, text_preproc_fct, descr):
        assert len(text_dict) > 0 and TEXT_KEY in alert
        code = appAdapterOstrelFeatures.encode_via_dict(
            appAdapterOstrelFeatures._text_value(alert[TEXT_KEY], text_preproc_fct), text_dict)
        if descr is not None:
            descr.append(("discrete", len(text_dict) + 1))
        return code

    @staticmethod
    def encode_one_ostrel_alert_v1(alert, master_dict, text_preproc_fct=None, generate_descr=False):
        """Format v1: service, five resource positions, event, text (8 ids)."""
        if text_preproc_fct is None:
            text_preproc_fct = appAdapterOstrelFeatures.my_tokenize
        cls = appAdapterOstrelFeatures
        service_dict = master_dict[SERVICE_KEY]
        resource_dicts = master_dict[RESOURCE_KEY]
        event_dict = master_dict[EVENT_KEY]
        text_dict = master_dict[TEXT_KEY]
        descr = [] if generate_descr else None
        assert len(service_dict) > 0 and SERVICE_KEY in alert
        fea = [cls.encode_via_dict(alert[SERVICE_KEY][0], service_dict)]
        if descr is not None:
            descr.append(("discrete", len(service_dict) + 1))
        fea += cls._encode_resource(alert, resource_dicts, 3, descr)
        assert len(event_dict) > 0 and EVENT_KEY in alert
        fea.append(cls.encode_via_dict(alert[EVENT_KEY], event_dict))
        if descr is not None:
            descr.append(("discrete", len(event_dict) + 1))
        fea.append(cls._encode_text(alert, text_dict, text_preproc_fct, descr))
        return (fea, descr) if descr is not None else fea

    @staticmethod
    def _encode_fields(alert, master_dict, fields, version, descr):
        out = []
        for field in fields:
            if field == TIMEDELTA_KEY and TIMEDELTA_KEY not in master_dict:
                continue
            d = master_dict[field]
            if field not in alert:
                raise RuntimeError("ERROR: the key '" + field + "' (needed for format " + version
                                   + ") not found in the alert object")
            assert len(d) > 0
            value = alert[field][0] if field == SERVICE_KEY else alert[field]
            out.append(appAdapterOstrelFeatures.encode_via_dict(value, d))
            if descr is not None:
                descr.append(("discrete", len(d) + 1))
        return out

    @staticmethod
    def encode_one_ostrel_alert_v2(alert, master_dict, text_preproc_fct=None, generate_descr=False):
        """Format v2: region, datacenter, service, event, severity, [timedelta], resource, text."""
        if text_preproc_fct is None:
            text_preproc_fct = appAdapterOstrelFeatures.my_tokenize
        cls = appAdapterOstrelFeatures
        descr = [] if generate_descr else None
        fea = cls._encode_fields(alert, master_dict, (REGION_KEY, DATACENTER_KEY, SERVICE_KEY, EVENT_KEY,
                                                      SEVERITY_KEY, TIMEDELTA_KEY), "v2", descr)
        fea += cls._encode_resource(alert, master_dict[RESOURCE_KEY], 3, descr)
        text_dict = master_dict[TEXT_KEY]
        fea.append(cls._encode_text(alert, text_dict, text_preproc_fct, descr))
        return (fea, descr) if descr is not None else fea

    @staticmethod
    def encode_one_ostrel_alert_v3(alert, master_dict, text_preproc_fct=None, generate_descr=False):
        """Format v3: event and the first two resource levels (4 ids)."""
        cls = appAdapterOstrelFeatures
        descr = [] if generate_descr else None
        fea = cls._encode_fields(alert, master_dict, (EVENT_KEY,), "v3", descr)
        fea += cls._encode_resource(alert, master_dict[RESOURCE_KEY], 2, descr)
        return (fea, descr) if descr is not None else fea

    @staticmethod
    def encode_one_ostrel_alert_v4(alert, master_dict, text_preproc_fct=None, generate_descr=False):
        """Format v4: event, severity and the first three resource levels (7 ids)."""
        cls = appAdapterOstrelFeatures
        descr = [] if generate_descr else None
        fea = cls._encode_fields(alert, master_dict, (EVENT_KEY, SEVERITY_KEY), "v4", descr)
        fea += cls._encode_resource(alert, master_dict[RESOURCE_KEY], 3, descr)
        return (fea, descr) if descr is not None else fea

    @staticmethod
    def generate_capped_dict(values, count_floor, verbose=True):
        """Lookup dictionary of the values seen more than ``count_floor`` times, most frequent first."""
        assert count_floor >= 0
        counts = collections.Counter(values)
        d = collections.OrderedDict()
        for value, count in counts.most_common(len(counts)):
            if count > count_floor:
                d[value] = len(d)
        if verbose:
            print("INFO: generate_capped_dict: created a dict with %d entries" % len(d))
        return d

    @staticmethod
    def generate_lookup_dicts(alerts, encoder_version="v1", count_floor=200, verbose=True):
        """Learn the master dictionary of format ``encoder_version`` from ``alerts``."""
        cls = appAdapterOstrelFeatures
        if encoder_version not in ("v1", "v2", "v3", "v4"):
            raise ValueError("ERROR: unsupported encoder format %s" % str(encoder_version))
        master = collections.OrderedDict()
        if encoder_version == "v1":
            master[SERVICE_KEY] = cls.generate_capped_dict([a[SERVICE_KEY][0] for a in alerts], 0, verbose)
            master[EVENT_KEY] = cls.generate_capped_dict([a[EVENT_KEY] for a in alerts], 0, verbose)
        else:
            floors = ((REGION_KEY, count_floor), (DATACENTER_KEY, count_floor), (SERVICE_KEY, count_floor),
                      (EVENT_KEY, 0), (SEVERITY_KEY, count_floor))
            for field, floor in floors:
                if field == SERVICE_KEY:
                    values = [a[field][0] for a in alerts]
                else:
                    values = [a[field] for a in alerts]
                master[field] = cls.generate_capped_dict(values, floor, verbose)
            if TIMEDELTA_KEY in alerts[0]:
                master[TIMEDELTA_KEY] = cls.generate_capped_dict([a[TIMEDELTA_KEY] for a in alerts], 1, verbose)
        collections_ = [[], [], [], [], []]
        for a in alerts:
            levels = a[RESOURCE_KEY].split(".")
            collections_[0].append(levels[0][:RESOURCEFIELD_TAKE_NCHARS])
            if len(levels) >= 2:
                collections_[1].append(levels[1])
                collections_[2].append(levels[1][:RESOURCEFIELD_TAKE_NCHARS])
            if len(levels) >= 3:
                collections_[3].append(levels[2])
                collections_[4].append(levels[2][:RESOURCEFIELD_TAKE_NCHARS])
        master[RESOURCE_KEY] = [cls.generate_capped_dict(c, 5, verbose) for c in collections_]
        texts = [cls._text_value(a[TEXT_KEY], cls.my_tokenize) for a in alerts]
        master[TEXT_KEY] = cls.generate_capped_dict(texts, 10, verbose)
        return master

    def generate_static_features(self, alerts, id_field="id"):
        """Body of ``encode``: one row of ids per alert, the alerts' ids and the description."""
        assert isinstance(alerts, list)
        assert len(alerts) > 0
        encoder_func = self.version_to_func_map[self.feature_version]
        _, descr = encoder_func(alerts[0], master_dict=self.encoder_dicts,
                                text_preproc_fct=appAdapterOstrelFeatures.my_tokenize, generate_descr=True)
        F = []
        info = []
        for alert in alerts:
            F.append(encoder_func(alert, master_dict=self.encoder_dicts,
                                  text_preproc_fct=appAdapterOstrelFeatures.my_tokenize, generate_descr=False))
            info.append(alert[id_field])
        F = np.array(F)
        info = _ids_array(info)
        assert len(F) == len(info)
        if self.verbose:
            print(self.verbose_prefix + " (INFO): Processed " + str(len(alerts)) + " original alerts")
        return F, info, descr


def _plain_id(value):
    return value.item() if isinstance(value, np.generic) else value


def _holds_ids(arr, ids):
    """Whether every element of ``arr`` is its id of ``ids``, of the same type."""
    return all(type(a) is type(b) and a == b for a, b in zip(arr.tolist(), map(_plain_id, ids)))


def _ids_array(ids):
    """A 1-D array of ``ids``, one element per id, each element equal to its id and of its type.

    Ids that are sequences of one length make a 2-D array, whose rows callers index as if each were
    one id: each id is then kept whole in a 1-D array of objects instead. So is every id when numpy
    would change one: ids of mixed kinds (1 and "1" both become "1", True becomes 1), texts or bytes
    ending in NUL characters (numpy drops them, so "a\0" becomes "a"), bytes and booleans (which the
    padding marker -1 of the windows would turn into texts or integers), and integers from 2**63 on
    (an unsigned array, which the marker turns into floats that hold neighbouring ids as one).
    """
    arr = np.array(ids)
    if arr.ndim != 1 or (len(arr) and (arr.dtype.kind not in "ifU" or not _holds_ids(arr, ids))):
        arr = np.empty(len(ids), dtype=object)
        for k, value in enumerate(ids):
            arr[k] = value
    return arr


def _word_tokens(s):
    """Word tokens of ``s`` by NLTK's word tokenizer (or its stand-in without the sentence model)."""
    if _FALLBACK_TOKENIZERS:
        return _tokenize_without_punkt_model(s)
    try:
        return word_tokenize(s)
    except LookupError:
        return _tokenize_without_punkt_model(s)


def _number_tokens(tokens):
    return ["$NUM" if any(ch.isdigit() for ch in tok) else tok for tok in tokens]


@functools.lru_cache(maxsize=65536)
def _cached_tokens(s):
    """Tokens of the text ``s`` as a tuple; alert texts repeat, so each distinct text is tokenized once."""
    return tuple(_number_tokens(_word_tokens(s)))


def _tokenize_without_punkt_model(s):
    """Word tokens of ``s`` when NLTK's trained sentence model is not installed.

    Sentences are split by an untrained Punkt tokenizer and words by NLTK's word tokenizer, which
    gives the same tokens as ``word_tokenize`` within one sentence.
    """
    if not _FALLBACK_TOKENIZERS:
        from nltk.tokenize.punkt import PunktSentenceTokenizer
        from nltk.tokenize import NLTKWordTokenizer
        _FALLBACK_TOKENIZERS.extend([PunktSentenceTokenizer(), NLTKWordTokenizer()])
    sentences, words = _FALLBACK_TOKENIZERS
    return [tok for sent in sentences.tokenize(s) for tok in words.tokenize(sent)]


# Sentence and word tokenizers used once NLTK's trained sentence model was found missing.
_FALLBACK_TOKENIZERS = []
