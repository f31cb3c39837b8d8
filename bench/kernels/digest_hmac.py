import hashlib
import hmac

key = b'bench key'
last = ''
for i in range(1, 200001):
    last = '0x' + hmac.new(key, ('message %d' % i).encode(), hashlib.sha256).hexdigest()
big = b'a' * 67108864
print(last + ' ' + hashlib.sha256(big).hexdigest())
