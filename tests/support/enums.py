"""What every enumeration class of the module refuses."""

import pytest


def assert_enum_refuses_order_hash_and_construction(member, other):
    """`member` and `other` (of one enumeration) do not order, a member is no dictionary key, and the class
    cannot be constructed without a value."""
    with pytest.raises(TypeError):
        member < other  # noqa: B015
    with pytest.raises(TypeError):
        {member: 1}
    with pytest.raises(TypeError):
        type(member)()
