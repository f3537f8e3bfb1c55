// The audio unit graph: nodes, connections and the output node that runs it.

#include "audiounit/AUGraph.h"

#include <algorithm>
#include <vector>

#include "Unit.h"

// Keeps a list of audio units and the links between them, and drives them as one through the
// output unit. Nodes and connections can be recorded while the graph is closed; AUGraphOpen then
// creates the units and applies the links, AUGraphInitialize readies each unit, and AUGraphStart
// starts only the output unit. Closing walks back through stop, uninitialize and dispose but keeps
// the recorded nodes and connections. The open and initialized flags decide which calls are
// accepted.
struct OpaqueAUGraph {
  struct Node {
    AUNode id;
    AudioComponentDescription description;
    AudioUnit unit = nullptr;
  };
  struct Connection {
    AUNode source;
    UInt32 sourceOutput;
    AUNode dest;
    UInt32 destInput;
  };
  std::vector<Node> nodes;
  std::vector<Connection> connections;
  // Ids start at 1 and only grow, so 0 never names a node.
  AUNode nextNode = 1;
  bool open = false;
  bool initialized = false;

  // The pointer leads into the nodes vector, so adding a node can invalidate it.
  Node* find(AUNode id) {
    for (auto& n : nodes)
      if (n.id == id) return &n;
    return nullptr;
  }
  // Requires a live unit, so it answers null while the graph is closed. AUGraphAddNode admits one
  // output node at most, so the first match is the only one.
  Node* outputNode() {
    for (auto& n : nodes)
      if (n.description.componentType == kAudioUnitType_Output && n.unit) return &n;
    return nullptr;
  }
  OSStatus instantiate(Node& n) {
    AudioComponent c = AudioComponentFindNext(nullptr, &n.description);
    if (!c) return kAUGraphErr_InvalidAudioUnit;
    return AudioComponentInstanceNew(c, &n.unit);
  }
  // The link is set on the destination's unit, which is told where its input comes from. Both
  // units must exist already; a node without one counts as not found here.
  OSStatus applyConnection(const Connection& c) {
    Node* source = find(c.source);
    Node* dest = find(c.dest);
    if (!source || !dest || !source->unit || !dest->unit) return kAUGraphErr_NodeNotFound;
    AudioUnitConnection link{source->unit, c.sourceOutput, c.destInput};
    return AudioUnitSetProperty(dest->unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, c.destInput,
                                &link, sizeof link);
  }
};

OSStatus NewAUGraph(AUGraph* outGraph) {
  if (!outGraph) return kAudio_ParamError;
  *outGraph = new OpaqueAUGraph;
  return 0;
}

OSStatus DisposeAUGraph(AUGraph inGraph) {
  if (!inGraph) return kAudio_ParamError;
  // Node holds a bare handle and disposes nothing itself, so the units must go before the graph is
  // deleted.
  AUGraphClose(inGraph);
  delete inGraph;
  return 0;
}

OSStatus AUGraphOpen(AUGraph g) {
  if (!g) return kAudio_ParamError;
  if (g->open) return 0;
  // Every unit is created before the first link is made, because a connection may name nodes in
  // any order.
  for (auto& n : g->nodes) {
    OSStatus status = g->instantiate(n);
    if (status != 0) return status;
  }
  g->open = true;
  for (auto& c : g->connections) {
    OSStatus status = g->applyConnection(c);
    if (status != 0) return status;
  }
  return 0;
}

OSStatus AUGraphClose(AUGraph g) {
  if (!g) return kAudio_ParamError;
  // Also stops the output unit if the graph was initialized.
  AUGraphUninitialize(g);
  // The output node first: it stops pulling before its sources go.
  if (auto* out = g->outputNode()) {
    AudioComponentInstanceDispose(out->unit);
    out->unit = nullptr;
  }
  // The output node's handle is null by now, so it is not disposed twice.
  for (auto& n : g->nodes) {
    if (n.unit) AudioComponentInstanceDispose(n.unit);
    n.unit = nullptr;
  }
  g->open = false;
  return 0;
}

OSStatus AUGraphAddNode(AUGraph g, const AudioComponentDescription* description, AUNode* outNode) {
  if (!g || !description || !outNode) return kAudio_ParamError;
  if (g->initialized) return kAUGraphErr_CannotDoInCurrentContext;
  OpaqueAUGraph::Node n{g->nextNode, *description, nullptr};
  if (!AudioComponentFindNext(nullptr, description)) return kAUGraphErr_InvalidAudioUnit;
  // A second output node is refused, which lets outputNode take the first match.
  if (description->componentType == kAudioUnitType_Output) {
    for (auto& other : g->nodes)
      if (other.description.componentType == kAudioUnitType_Output) return kAUGraphErr_OutputNodeErr;
  }
  // In an open graph the node gets its unit at once. If that fails, the node is not added and its
  // id is not used up.
  if (g->open) {
    OSStatus status = g->instantiate(n);
    if (status != 0) return status;
  }
  g->nodes.push_back(n);
  *outNode = g->nextNode++;
  return 0;
}

OSStatus AUGraphNodeInfo(AUGraph g, AUNode node, AudioComponentDescription* outDescription, AudioUnit* outAudioUnit) {
  if (!g) return kAudio_ParamError;
  auto* n = g->find(node);
  if (!n) return kAUGraphErr_NodeNotFound;
  // The description alone can be read while the graph is closed; asking for the unit cannot
  // succeed until it exists.
  if (outAudioUnit && !n->unit) return kAUGraphErr_CannotDoInCurrentContext;  // not open yet
  if (outDescription) *outDescription = n->description;
  if (outAudioUnit) *outAudioUnit = n->unit;
  return 0;
}

OSStatus AUGraphConnectNodeInput(AUGraph g, AUNode source, UInt32 sourceOutput, AUNode dest, UInt32 destInput) {
  if (!g) return kAudio_ParamError;
  if (!g->find(source) || !g->find(dest)) return kAUGraphErr_NodeNotFound;
  if (source == dest) return kAUGraphErr_InvalidConnection;
  // An input takes one connection only. The source side is not checked, so one output may be named
  // by several connections.
  for (auto& c : g->connections)
    if (c.dest == dest && c.destInput == destInput) return kAUGraphErr_InvalidConnection;
  if (g->initialized) return kAUGraphErr_CannotDoInCurrentContext;
  OpaqueAUGraph::Connection c{source, sourceOutput, dest, destInput};
  // An open graph records the link only once the unit has accepted it; a closed one leaves
  // applying it to AUGraphOpen.
  if (g->open) {
    OSStatus status = g->applyConnection(c);
    if (status != 0) return status;
  }
  g->connections.push_back(c);
  return 0;
}

OSStatus AUGraphInitialize(AUGraph g) {
  if (!g) return kAudio_ParamError;
  if (!g->open) return kAUGraphErr_CannotDoInCurrentContext;
  if (g->initialized) return 0;
  for (auto& n : g->nodes) {
    OSStatus status = AudioUnitInitialize(n.unit);
    if (status != 0) {
      // Rolls back over all nodes, including the one that failed and those not yet reached, and
      // leaves initialized false.
      for (auto& m : g->nodes) AudioUnitUninitialize(m.unit);
      return status;
    }
  }
  g->initialized = true;
  return 0;
}

OSStatus AUGraphUninitialize(AUGraph g) {
  if (!g) return kAudio_ParamError;
  if (!g->initialized) return 0;
  // The output unit stops before any unit it may pull from is uninitialized.
  AUGraphStop(g);
  for (auto& n : g->nodes)
    if (n.unit) AudioUnitUninitialize(n.unit);
  g->initialized = false;
  return 0;
}

OSStatus AUGraphStart(AUGraph g) {
  if (!g) return kAudio_ParamError;
  if (!g->initialized) return kAudioUnitErr_Uninitialized;
  auto* out = g->outputNode();
  if (!out) return kAUGraphErr_OutputNodeErr;
  Boolean running = false;
  // The status is ignored: on failure running stays false and the start is attempted.
  AUGraphIsRunning(g, &running);
  if (running) return 0;
  // Every run starts from empty converters and fresh sample times.
  for (auto& n : g->nodes)
    if (&n != out) AudioUnitReset(n.unit, kAudioUnitScope_Global, 0);
  return AudioOutputUnitStart(out->unit);
}

OSStatus AUGraphStop(AUGraph g) {
  if (!g) return kAudio_ParamError;
  auto* out = g->outputNode();
  // With no output unit there is nothing to stop, which counts as success.
  if (!out) return 0;
  return AudioOutputUnitStop(out->unit);
}

OSStatus AUGraphIsRunning(AUGraph g, Boolean* outIsRunning) {
  if (!g || !outIsRunning) return kAudio_ParamError;
  *outIsRunning = false;
  auto* out = g->outputNode();
  if (!out) return 0;
  // The property is read as a UInt32, then narrowed to the caller's Boolean.
  UInt32 running = 0;
  UInt32 size = sizeof running;
  OSStatus status =
      AudioUnitGetProperty(out->unit, kAudioOutputUnitProperty_IsRunning, kAudioUnitScope_Global, 0, &running, &size);
  *outIsRunning = status == 0 && running != 0;
  return status;
}
