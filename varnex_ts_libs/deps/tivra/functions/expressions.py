"""
main entry point for all time-series expressions (fast lambdas)
"""

from varnex_ts_libs.deps.tivra import _get_context


def id(key=None):
    """Identity marker: the value itself (key None), its element at an integer key, or its attribute."""
    return (None, key)


def logical_not(exp):
    """Boolean expression: not `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.not_
    return method(exp)


def logical_and(left_exp, right_exp):
    """Boolean expression: both operands true."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.and_
    return method(left_exp, right_exp)


def logical_or(left_exp, right_exp):
    """Boolean expression: either operand true."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.or_
    return method(left_exp, right_exp)


def lt(left_exp, right_exp):
    """Boolean expression: left < right (numbers)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.lessThan
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def lte(left_exp, right_exp):
    """Boolean expression: left <= right (numbers)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.lessThanOrEqual
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def gt(left_exp, right_exp):
    """Boolean expression: left > right (numbers)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.greaterThan
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def gte(left_exp, right_exp):
    """Boolean expression: left >= right (numbers)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.greaterThanOrEqual
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def divisible_by(left_exp, right_exp):
    """Boolean expression: left divisible by right (numbers)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.divisibleBy
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def contains(left_exp, right_exp):
    """Boolean expression: the left text contains the right one."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.contains
    left = _wrap_string_expression(left_exp)
    right = _wrap_string_expression(right_exp)
    return method(left, right)


def starts_with(left_exp, right_exp):
    """Boolean expression: the left text starts with the right one."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.startsWith
    left = _wrap_string_expression(left_exp)
    right = _wrap_string_expression(right_exp)
    return method(left, right)


def ends_with(left_exp, right_exp):
    """Boolean expression: the left text ends with the right one."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.endsWith
    left = _wrap_string_expression(left_exp)
    right = _wrap_string_expression(right_exp)
    return method(left, right)


def matches(left_exp, right_exp):
    """Boolean expression: the whole left text matches the right pattern."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.matches
    left = _wrap_string_expression(left_exp)
    right = _wrap_string_expression(right_exp)
    return method(left, right)


def eq(left_exp, right_exp):
    """Boolean expression: left equals right (numbers by value across kinds)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.BooleanExpressions.equals
    left = _wrap_equality_operand(left_exp)
    right = _wrap_equality_operand(right_exp)
    return method(left, right)


def add(left_exp, right_exp):
    """Number expression: left + right."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.add
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def sub(left_exp, right_exp):
    """Number expression: left - right."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.subtract
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def div(left_exp, right_exp):
    """Number expression: left / right."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.divide
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def mul(left_exp, right_exp):
    """Number expression: left * right."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.multiply
    left = _wrap_double_expression(left_exp)
    right = _wrap_double_expression(right_exp)
    return method(left, right)


def abs(exp):
    """Number expression: abs of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.abs
    return method(_wrap_double_expression(exp))


def exp(exp):
    """Number expression: exp of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.exp
    return method(_wrap_double_expression(exp))


def log(exp):
    """Number expression: the natural logarithm of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.log
    return method(_wrap_double_expression(exp))


def log10(exp):
    """Number expression: log10 of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.log10
    return method(_wrap_double_expression(exp))


def sqrt(exp):
    """Number expression: sqrt of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.sqrt
    return method(_wrap_double_expression(exp))


def sin(exp):
    """Number expression: sin of `exp` (in radians)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.sin
    return method(_wrap_double_expression(exp))


def cos(exp):
    """Number expression: cos of `exp` (in radians)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.cos
    return method(_wrap_double_expression(exp))


def tan(exp):
    """Number expression: tan of `exp` (in radians)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.tan
    return method(_wrap_double_expression(exp))


def asin(exp):
    """Number expression: asin of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.asin
    return method(_wrap_double_expression(exp))


def acos(exp):
    """Number expression: acos of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.acos
    return method(_wrap_double_expression(exp))


def atan(exp):
    """Number expression: atan of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.atan
    return method(_wrap_double_expression(exp))


def sinh(exp):
    """Number expression: sinh of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.sinh
    return method(_wrap_double_expression(exp))


def cosh(exp):
    """Number expression: cosh of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.cosh
    return method(_wrap_double_expression(exp))


def tanh(exp):
    """Number expression: tanh of `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.tanh
    return method(_wrap_double_expression(exp))


def min(exp):
    """Number expression: the minimum of a list value."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.min
    return method(_wrap_object_expression(exp))


def max(exp):
    """Number expression: the maximum of a list value."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.max
    return method(_wrap_object_expression(exp))


def count(exp):
    """Number expression: the number of elements of a list value."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.count
    return method(_wrap_object_expression(exp))


def sum(exp):
    """Number expression: the sum of a list value."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.sum
    return method(_wrap_object_expression(exp))


def avg(exp):
    """Number expression: the mean of a list value."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.avg
    return method(_wrap_object_expression(exp))


def stdev(exp):
    """Number expression: the population standard deviation of a list value."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.standardDeviation
    return method(_wrap_object_expression(exp))


def var(exp):
    """Number expression: the population variance of a list value."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.NumberExpressions.variance
    return method(_wrap_object_expression(exp))


def concat(exp_list):
    """String expression: the texts of the elements joined in order."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.StringExpressions.concat
    convert_to_java_list = tsc.lenvatri.convert_to_java_list
    wrapped = []
    for e in exp_list:
        wrapped.append(_wrap_string_expression(e))
    return method(convert_to_java_list(wrapped))


def if_then_else(if_exp, then_exp, else_exp):
    """Expression: `then_exp` where `if_exp` is true, else `else_exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.Expressions.ifThenElse
    then_value = _wrap_object_expression(then_exp)
    else_value = _wrap_object_expression(else_exp)
    return method(if_exp, then_value, else_value)


def if_then(if_exp, then_exp):
    """Expression: `then_exp` where `if_exp` is true, else null (a case of `match_case`)."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.Expressions.ifThen
    return method(if_exp, _wrap_object_expression(then_exp))


def match_case(if_then_exp_list, otherwise_exp):
    """Expression: the value of the first `if_then` case that applies, else `otherwise_exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.Expressions.matchCase
    convert_to_java_list = tsc.lenvatri.convert_to_java_list
    cases = convert_to_java_list(if_then_exp_list)
    otherwise = _wrap_object_expression(otherwise_exp)
    return method(cases, otherwise)


def with_attr(attr_name, exp):
    """Record expression: the record with attribute `attr_name` set to `exp`."""
    tsc = _get_context()
    method = tsc.packages.time_series.transforms.utils.python.RecordExpressions.withAttribute
    return method(attr_name, _wrap_record_expression(exp))


def _wrap_operand(exp, identity, element, attribute, numbers_taken, strings_taken):
    """`exp` as an engine expression: a marker (None, key) becomes the `identity` kind's `id()` for
    the key None, the `element` kind's `idIndex(key)` for an integer key (when the kind is given)
    and the `attribute` kind's `idAttr(key)` otherwise; a number or a text becomes a constant where
    it is taken; other values are returned unchanged."""
    import numbers

    tsc = _get_context()

    def engine_class(name):
        # The walk to the engine class is made in the branch taken only: a value returned
        # unchanged needs no engine class.
        return getattr(tsc.packages.time_series.transforms.utils.python, name)

    if isinstance(exp, tuple) and exp[0] is None:
        key = exp[1]
        if key is None:
            return engine_class(identity).id()
        if element is not None and isinstance(key, int):
            return engine_class(element).idIndex(key)
        return engine_class(attribute).idAttr(key)
    if numbers_taken and isinstance(exp, numbers.Number):
        return engine_class("NumberExpressions").constant(exp)
    if strings_taken and isinstance(exp, str):
        return engine_class("StringExpressions").constant(exp)
    return exp


def _wrap_object_expression(exp):
    """An operand as an object expression (markers, numbers, strings); other values unchanged."""
    return _wrap_operand(exp, "Expressions", "Expressions", "Expressions", True, True)


def _wrap_equality_operand(exp):
    """An operand of ``eq``: a 64-bit integer goes to the engine as it is, a constant that keeps its
    value (a number constant is a double, which rounds integers beyond 2**53 and makes them equal to
    their neighbours); so does a larger integer that no double equals, which then equals no engine
    number; other operands as object expressions."""
    import numbers

    if isinstance(exp, numbers.Integral) and not isinstance(exp, bool):
        if -(2**63) <= exp < 2**63:
            return exp
        try:
            if float(exp) != int(exp):  # compared as Python numbers: exactly, also for numpy ones
                return exp
        except OverflowError:
            return exp
    return _wrap_object_expression(exp)


def _wrap_record_expression(exp):
    """An operand as a record expression (markers, numbers, strings); other values unchanged. A marker's
    key, an integer too, names an attribute."""
    return _wrap_operand(exp, "RecordExpressions", None, "Expressions", True, True)


def _wrap_double_expression(exp):
    """An operand as a number expression (markers, numbers); other values unchanged."""
    return _wrap_operand(exp, "NumberExpressions", "NumberExpressions", "NumberExpressions", True, False)


def _wrap_string_expression(exp):
    """An operand as a string expression (markers, strings); other values unchanged."""
    return _wrap_operand(exp, "StringExpressions", "StringExpressions", "StringExpressions", False, True)
