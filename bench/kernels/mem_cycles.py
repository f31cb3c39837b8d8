class Node:
    __slots__ = ("other", "n")

    def __init__(self):
        self.other = None
        self.n = 0

total = 0
for i in range(1000000):
    a = Node()
    b = Node()
    a.other = b
    b.other = a
    total += 1
print(total)
