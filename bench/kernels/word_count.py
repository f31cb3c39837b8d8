words = []
for i in range(1, 300001):
    words.append('w' + str((i * 7919) % 20011))
text = ' '.join(words)
counts = {}
for word in text.split(' '):
    if word in counts:
        counts[word] = counts[word] + 1
    else:
        counts[word] = 1
print(str(len(text)) + ' ' + str(len(counts)) + ' ' + str(counts['w42']))
