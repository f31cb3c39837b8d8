import re
total = 0
for i in range(200000):
    r = re.compile('a+')
    total += 1
print(total)
