parts = []
for i in range(1000000):
    parts.append('x')
text = ''.join(parts)
print(len(text))
