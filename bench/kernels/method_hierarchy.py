class Shape:
    def __init__(self):
        self.visits = 0

    def visit(self, d):
        self.visits += 1
        return d


class Rect(Shape):
    def __init__(self):
        super().__init__()
        self.w = 2
        self.h = 3

    def visit(self, d):
        self.visits += 1
        return self.w * self.h + d


class Square(Rect):
    def visit(self, d):
        return super().visit(d) + 1


objects = []
for i in range(1, 100):
    m = i % 3
    objects.append(Shape() if m == 0 else Rect() if m == 1 else Square())
total = 0
for i in range(1, 10001):
    k = i % 3
    for o in objects:
        total += o.visit(k)
visits = 0
for o in objects:
    visits += o.visits
print(str(total) + ' ' + str(visits))
