"""View of an item-set sequence held by the engine."""


class Pudrakel:
    """Container class representing a sequence of item sets.

    Attributes
    ----------
    sequence : list
        The sequence of item sets, each a list of items.
    """

    def __init__(self, j_itemset_sequence):
        self._j_itemset_sequence = j_itemset_sequence
        sequence = []
        for j_itemset in j_itemset_sequence.itemsets():
            itemset = []
            for item in j_itemset:
                itemset.append(item)
            sequence.append(itemset)
        self._sequence = sequence

    def __iter__(self):
        return self._sequence.__iter__()

    @property
    def sequence(self):
        """list: the underlying sequence of item sets"""
        return self._sequence

    def __str__(self):
        return str(self._j_itemset_sequence.toString())

    def __repr__(self):
        return self.__str__()
