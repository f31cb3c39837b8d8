class Node:
    __slots__ = ("next", "n")

    def __init__(self):
        self.next = None
        self.n = 0

total = 0
for i in range(1000000):
    a = Node()
    b = Node()
    a.next = b
    total += 1
print(total)
