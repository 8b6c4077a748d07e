"""The fleet page's recipe for adding one device's account to a running
cluster by hand, read from the page itself: the fleet bench follows it for
one of its devices and the provisioning test holds it to the script's
permissions, so that a recipe that locks a device out is caught."""
import os
import shlex

FLEET_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "fleet.md")
BY_HAND = "# or, one device by hand:"
EXAMPLE_ID = "AB01CAR7"


def by_hand_recipe(device=EXAMPLE_ID):
    """The recipe's commands, each as its words, with device in place of the page's example ID."""
    with open(FLEET_PAGE) as page:
        text = page.read()
    if BY_HAND not in text:
        raise RuntimeError("%s has no recipe after %r" % (FLEET_PAGE, BY_HAND))
    block = text.split(BY_HAND, 1)[1].split("```", 1)[0].replace("\\\n", " ")
    commands = (shlex.split(line, comments=True) for line in block.splitlines())
    return [[device if word == EXAMPLE_ID else word for word in words] for words in commands if words]
