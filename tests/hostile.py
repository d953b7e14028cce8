"""Arguments that fight their conversion: objects whose conversion hooks raise, a list
that holds itself and lists nested past any recursion limit."""


class Boom(Exception):
    """What the hostile objects raise, which a failed conversion must pass on as it is."""


class RaisingNumber:
    def __int__(self):
        raise Boom("no int")

    def __float__(self):
        raise Boom("no float")


class RaisingSequence:
    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise Boom("no item")


class Hostile(RaisingNumber, RaisingSequence):
    """Raises from every conversion hook that NumPy or the converters may try."""

    def __index__(self):
        raise Boom("no index")

    def __len__(self):
        return 3


def nested(depth, innermost):
    """innermost inside depth lists."""
    value = innermost
    for _ in range(depth):
        value = [value]
    return value


SELF_FIRST = []
SELF_FIRST.append(SELF_FIRST)
