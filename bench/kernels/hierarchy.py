class Shape:
    def __init__(self):
        self.w = 1

    def area(self):
        return self.w

    def weight(self):
        return self.w + 1


class Rect(Shape):
    def __init__(self):
        super().__init__()
        self.h = 2

    def area(self):
        return self.w * self.h

    def weight(self):
        return super().weight() + self.h


class Box(Rect):
    def __init__(self):
        super().__init__()
        self.d = 3

    def area(self):
        return super().area() * self.d

    def weight(self):
        return super().weight() * 2


shapes = []
for i in range(1, 100):
    kind = i % 3
    if kind == 0:
        s = Shape()
    elif kind == 1:
        s = Rect()
    else:
        s = Box()
    s.w = i % 10 + 1
    shapes.append(s)
total = 0
for _ in range(10000):
    for s in shapes:
        total += s.area() + s.weight()
print(total)
