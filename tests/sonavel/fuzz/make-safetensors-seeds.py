"""Writes the safetensors fuzz target's seed files into the folder named on the command line."""
import json, os, struct, sys

def st(name, header, data=b''):
    h = json.dumps(header).encode()
    with open(os.path.join(sys.argv[1], name), 'wb') as f:
        f.write(struct.pack('<Q', len(h)) + h + data)

os.makedirs(sys.argv[1], exist_ok=True)
st('voice', {'__metadata__': {'format': 'pt'},
             'transformer.layers.0.self_attn/cache': {'dtype': 'F32', 'shape': [2, 1, 1, 2, 3], 'data_offsets': [0, 48]},
             'transformer.layers.0.self_attn/offset': {'dtype': 'I64', 'shape': [1], 'data_offsets': [48, 56]}}, bytes(56))
st('empty', {})
st('spans', {'a': {'dtype': 'F16', 'shape': [0], 'data_offsets': [3, 3]}, 'b': {'dtype': 'I64', 'shape': [1], 'data_offsets': [0, 3]}}, b'xyz')
