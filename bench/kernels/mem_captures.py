total = 0
for i in range(1000000):
    def c():
        return 1
    c.keep = c  # a function that reaches itself, as the block and its scope do
    total += c()
print(total)
